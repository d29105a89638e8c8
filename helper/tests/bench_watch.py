#!/usr/bin/python3
"""What the group watcher lets through and what it costs: how long a user who gets the client group from a
source that nothing watches is served, one walk's time, and the watcher's CPU while others touch what lies
beside what it watches. A benchmark, not a test: no CI suite runs it, and it asserts no speed.

Usage (as root, from the repository's top):

  unshare --mount --propagation private /usr/bin/python3 helper/tests/bench_watch.py \\
      [--extra-accounts 0,1000,3000,6000] [--setups record,membership,service,initgroups] [--rounds 3] \\
      [--rewrite-accounts 3000] [--seconds 5] LABEL=HELPER[,WALK_BENCH] [LABEL=HELPER[,WALK_BENCH] ...]

HELPER is a build of tavikvpn-helper-testbuild; WALK_BENCH, where given, the helper_walk_bench built from
the same sources (timed walks of every account). Everything happens in the private mount namespace, as in
helper_root_test.py, with the machine's own name service configuration (nsswitch.conf) and the extra users
and groups of bench_flood.py bound over /etc/passwd and /etc/group there.

- window: mallory (uid 64993) makes a setgid copy of python3 while the client group is her effective gid;
  then she gets the group from a source that no watch sees change, by the set-up (--setups):
  record: a record of systemd's user database gives her the group as primary group, in /run/host/userdb,
  a directory made after the helper started (as no watch sees a directory service);
  membership: a drop-in membership of hers in the group, in the same directory, with no user database
  service running (a machine whose init is not systemd: no listing shows it, a login gets it);
  service: a user database service (userdb_service.py), running since before the helper started,
  answers from then on that she is a member;
  initgroups: the membership drop-in, with systemd named on the initgroups line alone (group: files).
  The console user (uid 65534) runs `id -u` as root through her copy every 0.1 s: the peer check passes
  it, and the look at the peer and the group sees nothing. Prints, for --rounds fresh helpers each, when
  the first refusal came after she got the group and how many scripts were served meanwhile, and the
  time of one walk (WALK_BENCH) before she got it.
- file (with the record set-up): how long after a member is written into /etc/gshadow (in place) the
  helper logs it.
- touch: the helper's CPU time over --seconds while one, then two, processes of uid 65534 touch
  /run/lock (world-writable, beside /run/userdb, which the watcher watches) in a loop.
- rewrite: the helper's CPU time over --seconds while root rewrites /etc/group in place every 50 ms (as
  a user's chfn or a group administrator's gpasswd makes the tools do), with --rewrite-accounts extra.
"""

import argparse
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import helper_root_test as rt  # noqa: E402  (the namespace set-up, the helper process, the clients)
import helper_root_group_cases as cases  # noqa: E402  (mallory's copy, the console user's script, the touch)
from userdb_service import UserDatabaseService  # noqa: E402

CONSOLE = rt.NOBODY
MALLORYS_COPY = "/tmp/mallory/python3"


class Setup:
    """One way mallory gets the group after start-up: the name service's configuration while it lasts, and
    what gives her the group (`give`) and takes it back (`take_back`)."""

    def __init__(self, name):
        self.name = name
        self.service = None

    def __enter__(self):
        if self.name == "initgroups":
            rt.bind_etc("nsswitch.conf", ["passwd: files systemd\n", "group: files\n", "initgroups: files systemd\n"])
        if self.name == "service":
            self.service = UserDatabaseService()
        return self

    def __exit__(self, *exc):
        if self.name == "initgroups":
            rt.umount_etc("nsswitch.conf")
        if self.service:
            self.service.close()

    def give(self):
        if self.name == "record":
            cases.give_mallory_the_group()
        elif self.name == "service":
            self.service.set_memberships([("mallory", rt.CLIENT_GROUP_NAME)])
        else:
            cases.give_mallory_a_membership()

    def take_back(self):
        subprocess.run(["rm", "-rf", "/run/host"], check=True)
        if self.service:
            self.service.set_memberships([])


def measure_window(binary, limit, setup):
    rt.at_console(CONSOLE)
    helper = rt.Helper(binary)
    try:
        helper.wait_listening()
        rt.check(cases.root_id_through(MALLORYS_COPY, CONSOLE), "the console user is refused before she has the group")
        time.sleep(random.uniform(1, 3))  # anywhere in the watcher's period
        setup.give()
        appeared = time.monotonic()
        served = 0
        while time.monotonic() - appeared < limit:
            asked = time.monotonic()
            if not cases.root_id_through(MALLORYS_COPY, CONSOLE):
                return served, "%.1f s" % (time.monotonic() - appeared)
            served += 1
            time.sleep(max(0.0, 0.1 - (time.monotonic() - asked)))
        return served, "over %d s" % limit
    finally:
        helper.stop()
        setup.take_back()


def measure_file_change(binary):
    """Seconds from a member written into /etc/gshadow (in place) to the helper's log line about it."""
    rt.bind_etc("gshadow", rt.gshadow_lines())
    if os.path.exists(rt.LOG_PATH):
        os.unlink(rt.LOG_PATH)  # the log of this helper alone: messages() waits for its output to match
    helper = rt.Helper(binary)
    try:
        helper.wait_listening()
        time.sleep(1)
        with open("/etc/gshadow", "a") as f:
            f.write("%s:!::nobody\n" % rt.CLIENT_GROUP_NAME)
        written = time.monotonic()
        while not any(m.startswith("socket group") for m in helper.messages()):
            rt.check(time.monotonic() - written < 60, "the member was not seen in 60 s")
            time.sleep(0.002)
        return time.monotonic() - written
    finally:
        helper.stop()
        rt.umount_etc("gshadow")


def cpu_while(binary, seconds, load):
    """The helper's CPU seconds while `load(seconds)` runs."""
    helper = rt.Helper(binary)
    try:
        helper.wait_listening()
        time.sleep(1)  # the start-up walk and the first periodic one out of the way
        before = cases.helper_cpu_seconds(helper.proc.pid)
        load(seconds)
        return cases.helper_cpu_seconds(helper.proc.pid) - before
    finally:
        helper.stop()


def touchers(count):
    def load(seconds):
        procs = [subprocess.Popen(rt.as_user(rt.NOBODY, [rt.PYTHON, "-c", cases.TOUCH_CODE, "/run/lock", str(seconds)]))
                 for _ in range(count)]
        for p in procs:
            p.wait()
    return load


def rewrite_group(seconds):
    with open("/etc/group") as f:
        text = f.read()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("/etc/group", "r+") as f:
            f.write(text)
            f.truncate()
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--extra-accounts", default="0,1000,3000,6000")
    parser.add_argument("--setups", default="record,membership,service,initgroups")
    parser.add_argument("--rewrite-accounts", type=int, default=3000)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--window-limit", type=float, default=120)
    parser.add_argument("--rounds", type=int, default=3, help="windows measured per build and account count")
    parser.add_argument("builds", nargs="+", metavar="LABEL=HELPER[,WALK_BENCH]")
    args = parser.parse_args()

    rt.CLIENT_GID = rt.setup_namespace()
    rt.umount_etc("nsswitch.conf")  # the machine's own name service, not the files alone
    os.makedirs("/run/lock", mode=0o1777)
    os.chmod("/run/lock", 0o1777)
    os.makedirs("/run/userdb")  # watched: /run, its parent, is watched for it
    builds = []
    for i, given in enumerate(args.builds):
        label, _, paths = given.partition("=")
        helper, _, walk = paths.partition(",")
        path = "/tmp/tavik-helper-under-test/helper-%d" % i
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["cp", helper, path], check=True)
        builds.append((label, path, walk))
    cases.make_setgid_copy(MALLORYS_COPY, cases.MALLORY)

    for extra in [int(n) for n in args.extra_accounts.split(",")]:
        rt.add_accounts(extra)
        try:
            for name in args.setups.split(","):
                with Setup(name) as setup:
                    for label, helper, walk in builds:
                        walked = ""
                        if walk:
                            walked = subprocess.run([walk, rt.CLIENT_GROUP_NAME, "5"], capture_output=True,
                                                    text=True, check=True).stdout.strip()
                        windows = [measure_window(helper, args.window_limit, setup) for _ in range(args.rounds)]
                        seen = ""
                        if name == "record":
                            seen = " gshadow member seen after %s ms;" % ", ".join(
                                "%.0f" % (measure_file_change(helper) * 1000) for _ in range(args.rounds))
                        print("%-8s +%-5d %-10s windows %-28s served %-16s%s %s" % (
                            label, extra, name, ", ".join(w for _, w in windows),
                            ", ".join(str(n) for n, _ in windows), seen, walked), flush=True)
        finally:
            rt.remove_accounts(extra)

    for label, helper, _ in builds:
        for count in (1, 2):
            cpu = cpu_while(helper, args.seconds, touchers(count))
            print("%-8s touch /run/lock x%d: helper CPU %.2f s in %.0f s" % (label, count, cpu, args.seconds),
                  flush=True)
    rt.add_accounts(args.rewrite_accounts)
    try:
        for label, helper, _ in builds:
            cpu = cpu_while(helper, args.seconds, rewrite_group)
            print("%-8s rewrite /etc/group every 50 ms, +%d: helper CPU %.2f s in %.0f s" % (
                label, args.rewrite_accounts, cpu, args.seconds), flush=True)
    finally:
        rt.remove_accounts(args.rewrite_accounts)


if __name__ == "__main__":
    try:
        main()
    except rt.Failed as e:
        print("FAILED: %s" % e)
        sys.exit(1)
