#!/usr/bin/python3
"""What refused peers and the number of accounts cost the permitted client: the round trip of its ping,
quiet and while refused peers connect over and over, with the machine's own accounts and with extra users
and groups. A benchmark, not a test: no CI suite runs it, and it asserts no speed.

Usage (as root, from the repository's top):

  unshare --mount --propagation private /usr/bin/python3 helper/tests/bench_flood.py \\
      [--extra-accounts 1000] [--flooders 32] [--pings 200] [--seconds 60] LABEL=HELPER [LABEL=HELPER ...]

HELPER is a build of tavikvpn-helper-testbuild, e.g. build/helper/tavikvpn-helper-testbuild; give two to
compare builds (before=... after=...). Everything happens in the private mount namespace, as in
helper_root_test.py: fresh /var/run, /var/log and /tmp, the client group in the namespace's own /etc/group,
and the extra accounts in the namespace's own /etc/passwd and /etc/group, bound over the machine's files
there and nowhere else. The name service is the machine's own configuration (nsswitch.conf), as an
installation has it.

The permitted client is this process, as root with the client group as its effective gid while it
connects. The refused peers, each a process of its own looping for as long as the measurement runs: half
are uid 65534 running the setgid client while nobody is at the console, half root's plain python3 without
the group. Each round trip is timed from connect to the end of the reply; a measurement ends after
--pings pings or --seconds seconds, whichever comes first. Prints one line per measurement: the median and
the largest round trip, and how many pings it took.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import helper_root_test as rt  # noqa: E402  (the namespace set-up, the helper process, the clients)

FLOOD_CODE = r"""
import socket, sys, time
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sys.argv[1])
        s.sendall(b'{"action":"ping"}')
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
    except OSError:
        pass
    finally:
        s.close()
"""


def measure(pings, seconds):
    """Round trips of the permitted client's ping, in seconds."""
    times = []
    end = time.monotonic() + seconds
    while len(times) < pings and time.monotonic() < end:
        started = time.monotonic()
        reply = rt.exchange('{"action":"ping"}')
        times.append(time.monotonic() - started)
        rt.check(rt.reply_of(reply) == rt.PING, "the permitted client was not served: %r" % reply[:200])
    return times


def start_flooders(count, seconds):
    flooders = []
    for i in range(count):
        if i % 2 == 0:
            argv = rt.as_user(rt.NOBODY, [rt.CLIENT, "-c", FLOOD_CODE, rt.SOCKET_PATH, str(seconds)])
        else:
            argv = [rt.PYTHON, "-c", FLOOD_CODE, rt.SOCKET_PATH, str(seconds)]
        flooders.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return flooders


def stop_flooders(flooders):
    for p in flooders:
        p.kill()
    for p in flooders:
        p.wait()


def report(label, accounts, load, times):
    print("%-8s %-18s %-6s median %8.1f ms  max %8.1f ms  (%d pings)" % (
        label, accounts, load, statistics.median(times) * 1000, max(times) * 1000, len(times)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--extra-accounts", type=int, default=1000)
    parser.add_argument("--flooders", type=int, default=32)
    parser.add_argument("--pings", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("helpers", nargs="+", metavar="LABEL=HELPER")
    args = parser.parse_args()

    images = []
    for given in args.helpers:
        label, _, path = given.rpartition("=")
        with open(path, "rb") as f:
            images.append((label or path, f.read()))
    rt.CLIENT_GID = rt.setup_namespace()
    rt.umount_etc("nsswitch.conf")  # the machine's own name service, not the files alone
    rt.install_client()
    binaries = []
    for i, (label, image) in enumerate(images):
        path = "/tmp/tavik-helper-under-test/helper-%d" % i
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(image)
        os.chmod(path, 0o755)
        binaries.append((label, path))

    with open("/etc/passwd") as f:
        machine_users = len(f.readlines())
    for extra in (0, args.extra_accounts):
        rt.add_accounts(extra)
        accounts = "machine (%d users)" % machine_users if extra == 0 else "+%d users, groups" % extra
        try:
            for label, binary in binaries:
                helper = rt.Helper(binary)
                try:
                    helper.wait_listening()
                    measure(5, args.seconds)  # warm: the name service's modules loaded, caches filled
                    report(label, accounts, "quiet", measure(args.pings, args.seconds))
                    flooders = start_flooders(args.flooders, args.seconds + 30)
                    try:
                        time.sleep(1)  # every flooder at work
                        report(label, accounts, "flood", measure(args.pings, args.seconds))
                    finally:
                        stop_flooders(flooders)
                finally:
                    helper.stop()
        finally:
            rt.remove_accounts(extra)


if __name__ == "__main__":
    try:
        main()
    except rt.Failed as e:
        print("FAILED: %s" % e)
        sys.exit(1)
