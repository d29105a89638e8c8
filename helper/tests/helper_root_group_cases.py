"""The root cases about the client group: who can hold it, in which account source, and when the helper
sees it. Run through helper_root_test.py (its usage), whose namespace, helper and clients they use."""

import ctypes
import json
import os
import shutil
import subprocess
import threading
import time

import helper_root_test as rt
from userdb_service import UserDatabaseService
from helper_root_test import (CLIENT_CODE, CONNECT_CODE, CLIENT_GROUP_NAME, LOG_PATH, NOBODY, PING, PYTHON, REFUSED,
                              SOCKET_PATH, Helper, as_user, ask, at_console, bind_etc, check, expect,
                              expect_refused_start, gshadow_lines, reply_of, run_script, script_files, skip,
                              umount_etc)


UNFIT_NOTICE = ("; refusing every client until the helper is restarted: a process that held the group meanwhile "
                "may have made a setgid file of it, so the group has to be made anew with a new gid")


def case_group_rechecked(helper):
    """The group is checked again whenever the account files change: once a user could hold it, nobody
    is served, and the helper says why, once. Mending the files does not undo what a process that held
    the group meanwhile could have done (a setgid copy of a program of its own): nobody is served until
    the helper is restarted."""
    expect(ask('{"action":"ping"}'), PING, "before the change")
    bind_etc("gshadow", gshadow_lines() + ["%s:!::nobody\n" % CLIENT_GROUP_NAME])
    try:
        expect(ask('{"action":"ping"}'), REFUSED, "while the group has a member in /etc/gshadow")
        expect(ask('{"action":"ping"}'), REFUSED, "and again")
    finally:
        umount_etc("gshadow")
    expect(ask('{"action":"ping"}'), REFUSED, "once mended")
    why = "socket group '%s' has members in /etc/gshadow (nobody); it must be the client's alone" % CLIENT_GROUP_NAME
    expect([m for m in helper.messages() if m.startswith("socket group") or m.startswith("refused peer")],
           [why + UNFIT_NOTICE] + ["refused peer since the socket group was found unfit: " + why] * 3, "log")


# A client that says when it has connected, and with which effective gid, before it sends its request.
SAYS_CONNECTED_CODE = CONNECT_CODE + r"""
sys.stdout.write("connected egid=%d\n" % os.getegid())
sys.stdout.flush()
""" + CLIENT_CODE[len(CONNECT_CODE):]


def rewrite_etc(name, text):
    """Rewrites /etc/<name> in place (it is bound over by bind_etc, so the account tools' rename cannot
    replace it)."""
    with open("/etc/" + name, "r+") as f:
        f.write(text)
        f.truncate()


def wait_for_message(helper, wanted, while_alive, deadline):
    """Whether the helper logs `wanted` while the thread `while_alive` still runs, by the deadline."""
    while while_alive.is_alive() and time.monotonic() < deadline:
        if wanted in helper.messages():
            return True
        time.sleep(0.01)
    return False


def case_membership_while_busy(helper):
    """Root gives a user the group and takes it back while the helper runs another client's script, and the
    user connects through the membership meanwhile (sg): the connection waits in the queue until the
    membership is gone. The helper sees the membership while it is busy, and refuses that connection and
    every one after."""
    at_console(NOBODY)  # the user would pass the peer check with the group
    with open("/etc/group") as f:
        groups = f.read()
    line = "%s:x:%d:" % (CLIENT_GROUP_NAME, rt.CLIENT_GID)
    check(line + "\n" in groups, "the client group is not in /etc/group")
    replies = {}

    def busy():
        replies["busy"] = run_script("sleep 3")

    busy_client = threading.Thread(target=busy)
    busy_client.start()
    deadline = time.monotonic() + 10
    while not script_files() and time.monotonic() < deadline:
        time.sleep(0.01)
    check(script_files(), "the script does not run")
    running_since = time.monotonic()

    rewrite_etc("group", groups.replace(line + "\n", line + "nobody\n"))
    member = subprocess.Popen(as_user(NOBODY, ["sg", CLIENT_GROUP_NAME, "-c", "exec %s -c '%s' %s" % (
        PYTHON, SAYS_CONNECTED_CODE.replace("'", "'\\''"), SOCKET_PATH)]),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    expect(member.stdout.readline(), b"connected egid=%d\n" % rt.CLIENT_GID, "the member's connection")
    why = "socket group '%s' has members (nobody); it must be the client's alone" % CLIENT_GROUP_NAME
    # Gone again well before the script ends (it has a second left), whether the helper has seen it or not.
    seen = wait_for_message(helper, why + UNFIT_NOTICE, busy_client, running_since + 2)
    rewrite_etc("group", groups)

    out, err = member.communicate(b'{"action":"run-script","script":"id -u"}', timeout=30)
    check(member.returncode == 0, "the member's client failed: %r" % err)
    check(seen, "the membership was not seen while the script ran; the member got %r" % out)
    expect(reply_of(out), REFUSED, "the member's connection, served once the membership was gone")
    busy_client.join(30)
    expect(replies.get("busy"), {"success": True, "exit": 0, "stdout": "", "stderr": ""}, "the busy client")
    expect(ask('{"action":"ping"}'), REFUSED, "the next client")
    expect([m for m in helper.messages() if m.startswith("socket group") or m.startswith("refused peer")],
           [why + UNFIT_NOTICE] + ["refused peer since the socket group was found unfit: " + why] * 2, "log")


USERDB = "/run/userdb"  # systemd's drop-in user and group records; /run is this namespace's own


def userdb_add(kind, name, number, numbered=True, **fields):
    """A user ("user") or group ("group") record as systemd's name service reads it: under its name, and
    where `numbered` with the link under its number that its documentation asks for (without it, a lookup
    by name finds the record but the name service does not list it). Returns its files, for userdb_remove."""
    os.makedirs(USERDB, exist_ok=True)
    key = "userName" if kind == "user" else "groupName"
    number_key = "uid" if kind == "user" else "gid"
    path = "%s/%s.%s" % (USERDB, name, kind)
    with open(path, "w") as f:
        json.dump(dict({key: name, number_key: number}, **fields), f)
    if not numbered:
        return [path]
    link = "%s/%d.%s" % (USERDB, number, kind)
    os.symlink(os.path.basename(path), link)
    return [path, link]


def userdb_remove(paths):
    for path in paths:
        os.unlink(path)


def getent(database, key):
    done = subprocess.run(["getent", database, key], capture_output=True, text=True)
    return done.stdout.strip()


def use_machines_name_service(directory=USERDB):
    """The machine's own name service configuration instead of the files alone; skips the case where it
    does not read systemd's user records in `directory`."""
    umount_etc("nsswitch.conf")
    made = not os.path.exists(directory)
    os.makedirs(directory, exist_ok=True)
    probe = "%s/tavikprobe.user" % directory
    with open(probe, "w") as f:
        json.dump({"userName": "tavikprobe", "uid": 64990, "gid": 64990}, f)
    listed = getent("passwd", "tavikprobe")
    os.unlink(probe)
    if made:
        os.rmdir(directory)
    if not listed:
        skip("the system's name service does not read systemd's user records in %s (libnss-systemd)" % directory)


def make_setgid_copy(path, uid):
    """A copy of python3 that the user `uid` makes while the client group is their effective gid (as it
    is while it is their primary group) and makes setgid: whoever runs it has the group."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.chown(os.path.dirname(path), uid, rt.CLIENT_GID)
    user = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % rt.CLIENT_GID, "--clear-groups"]
    subprocess.run(user + ["cp", os.path.realpath(PYTHON), path], check=True)
    subprocess.run(user + ["chmod", "2755", path], check=True)


def root_id_through(copy, uid):
    """`id -u` as root, asked by the user `uid` through `copy`: True when it ran, False when refused."""
    done = subprocess.run(as_user(uid, [copy, "-c", CLIENT_CODE, SOCKET_PATH]),
                          input=b'{"action":"run-script","script":"id -u"}', capture_output=True, timeout=60)
    check(done.returncode == 0, "client failed: %r" % done.stderr)
    reply = reply_of(done.stdout)
    if reply == REFUSED:
        return False
    expect(reply, {"success": True, "exit": 0, "stdout": "0\n", "stderr": ""}, "the script's reply")
    return True


def case_name_service(binary):
    """Not a served case: the system's own name service configuration (Debian's default also lists
    systemd's user records), where a user can get the group from another source than the account files.
    The helper neither starts on such a group nor serves once it sees one."""
    use_machines_name_service()
    many = ["member%05d" % i for i in range(4000)]  # a record larger than the first buffer it is read into
    for kind, name, number, fields, why in (
            ("user", "tavikuser", 64991, {"gid": rt.CLIENT_GID},
             "is the primary group of tavikuser in the name service; it must be the client's alone"),
            ("user", "tavikuser", 64991, {"gid": rt.CLIENT_GID, "numbered": False},
             "is the primary group of tavikuser in the name service; it must be the client's alone"),
            ("group", "tavikwin", rt.CLIENT_GID, {"members": many},
             "shares its gid %d with group 'tavikwin' in the name service; it must be the client's alone" % rt.CLIENT_GID),
            ("group", CLIENT_GROUP_NAME, rt.CLIENT_GID, {"members": ["nobody"]},
             "has members in the name service (nobody); it must be the client's alone")):
        record = userdb_add(kind, name, number, **fields)
        try:
            expect_refused_start(binary, why)
        finally:
            userdb_remove(record)
    # A source that gives memberships to logins alone: systemd in an initgroups line and not in the group
    # line, so that no listing shows its records. It is asked user by user. (systemd's name service gives
    # root and nobody no memberships of its records: daemon has this one.)
    bind_etc("nsswitch.conf", ["passwd: files systemd\n", "group: files\n", "initgroups: files systemd\n"])
    membership = "%s/daemon:%s.membership" % (USERDB, CLIENT_GROUP_NAME)
    with open(membership, "w") as f:
        f.write("{}")
    try:
        expect_refused_start(binary, "has members in the name service (daemon); it must be the client's alone")
    finally:
        os.unlink(membership)
        umount_etc("nsswitch.conf")  # the machine's own again

    # While the helper runs, a record gives a user the group as primary group: that user's plain python3
    # has the group as its effective gid, as the client has. It is served only while nothing lists it.
    os.unlink(LOG_PATH)  # the log of this helper alone
    helper = Helper(binary)
    try:
        helper.wait_listening()
        user = 64992
        at_console(user)
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % rt.CLIENT_GID, "--clear-groups",
                PYTHON, "-c", CLIENT_CODE, SOCKET_PATH]

        def users_ping():
            done = subprocess.run(argv, input=b'{"action":"ping"}', capture_output=True, timeout=30)
            check(done.returncode == 0, "client failed: %r" % done.stderr)
            return reply_of(done.stdout)

        expect(users_ping(), PING, "a process with the group while no source gives it to a user")
        record = userdb_add("user", "tavikuser", user, gid=rt.CLIENT_GID)
        expect(getent("passwd", "tavikuser").split(":")[2:4], [str(user), str(rt.CLIENT_GID)],
               "the record as the name service lists it")
        expect(users_ping(), REFUSED, "the user whose primary group it is in the name service")
        userdb_remove(record)
        expect(users_ping(), REFUSED, "the same user once the record is gone")
        why = ("socket group '%s' is the primary group of tavikuser in the name service; it must be the client's "
               "alone" % CLIENT_GROUP_NAME)
        expect([m for m in helper.messages() if m.startswith("socket group")], [why + UNFIT_NOTICE], "log")
    finally:
        helper.stop()


HOST_USERDB = "/run/host/userdb"  # records of a container's host: read by the name service, and made here
MALLORY = 64993                   # after start-up, below a parent (/run/host) that no watch can see


def give_mallory_the_group():
    """A record that makes the client group mallory's primary group, in a directory of records that no
    watch of the helper's can see appear."""
    os.makedirs(HOST_USERDB)
    with open("%s/mallory.user" % HOST_USERDB, "w") as f:
        json.dump({"userName": "mallory", "uid": MALLORY, "gid": rt.CLIENT_GID}, f)
    os.symlink("mallory.user", "%s/%d.user" % (HOST_USERDB, MALLORY))


def give_mallory_a_membership():
    """A drop-in membership of mallory's in the client group, in a directory that no watch can see appear,
    with no user database service running (a machine whose init is not systemd): the name service's
    listing shows none of it, a login gets it."""
    os.makedirs(HOST_USERDB)
    with open("%s/mallory:%s.membership" % (HOST_USERDB, CLIENT_GROUP_NAME), "w") as f:
        f.write("{}")


def logins_holding_the_group(names, everyone=True):
    """The users that the C library gives the client gid at login (getgrouplist, with their primary group),
    of `names` and, where `everyone`, every user it lists: asked in a process of its own, which reads the
    name service's configuration afresh and has the stand-in directory's module on its library path."""
    code = r"""
import os, pwd, sys
gid = int(sys.argv[1])
users = {p.pw_name: p.pw_gid for p in pwd.getpwall()} if sys.argv[2] == "everyone" else {}
for name in sys.argv[3:]:
    try:
        users.setdefault(name, pwd.getpwnam(name).pw_gid)
    except KeyError:
        users.setdefault(name, 65534)
print(" ".join(sorted(n for n, g in users.items() if gid in os.getgrouplist(n, g))))
"""
    done = subprocess.run([PYTHON, "-c", code, str(rt.CLIENT_GID), "everyone" if everyone else "named"] + names,
                          capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, LD_LIBRARY_PATH=rt.NSS_MODULES))
    check(done.returncode == 0, "getgrouplist failed: %r" % done.stderr)
    return done.stdout.split()


def case_unwatched_source(binary):
    """Not a served case: a source of the name service whose changes no file shows (a directory service;
    here systemd's records in a directory made after start-up below one that did not exist, and a user
    database service), with thousands of accounts. Mallory made a setgid copy of python3 while the client
    group was her effective gid; then she gets the group: a record makes it her primary group, a drop-in
    membership that no listing shows gives it to her logins (no service runs), or a service that starts
    answers that she is a member. The console user runs `id -u` through her copy: the peer check passes
    it and the look at the peer and the group sees nothing, so only the watcher's walk of every account
    can. It sees her within seconds, and the helper refuses from then on."""
    use_machines_name_service(HOST_USERDB)
    rt.add_accounts(6000)  # a walk that cost users times groups took seconds, and its period nine times that
    copy = "/tmp/mallory/python3"
    make_setgid_copy(copy, MALLORY)
    at_console(NOBODY)
    service = []

    def start_service():
        service.append(UserDatabaseService(memberships=[("mallory", CLIENT_GROUP_NAME)]))

    why_primary = "is the primary group of mallory in the name service; it must be the client's alone"
    why_member = "has members in the name service (mallory); it must be the client's alone"
    for give, why in ((give_mallory_the_group, why_primary), (give_mallory_a_membership, why_member),
                      (start_service, why_member)):
        why = "socket group '%s' %s" % (CLIENT_GROUP_NAME, why)
        if os.path.exists(LOG_PATH):
            os.unlink(LOG_PATH)  # the log of this helper alone
        helper = Helper(binary)
        try:
            helper.wait_listening()
            check(root_id_through(copy, NOBODY), "%s: the console user was refused before" % give.__name__)
            give()
            appeared = time.monotonic()
            # The period is 2 s; with walks nine times as long as before, this took tens of seconds.
            while why + UNFIT_NOTICE not in helper.messages() and time.monotonic() < appeared + 10:
                time.sleep(0.05)
            expect([m for m in helper.messages() if m.startswith("socket group")], [why + UNFIT_NOTICE],
                   "%s: log within 10 s" % give.__name__)
            check(not root_id_through(copy, NOBODY), "%s: the console user is served through mallory's copy" %
                  give.__name__)
            expect(logins_holding_the_group(["mallory"], everyone=False), ["mallory"], "%s: who the C library gives the group" %
                   give.__name__)
        finally:
            helper.stop()
            shutil.rmtree("/run/host", ignore_errors=True)
            for s in service:
                s.close()
            service.clear()


# The set-ups of the name service in which a login may get the client group that no listing shows, and some
# in which nobody holds it. alice is a user of the files and a member of a group of theirs (without one,
# the C library stops at an action item after the files for her); tavikdir is the stand-in directory
# (nss_directory.c), whose entries are "listed" or "hidden" and whose "login" lines only a login gets.
# Each row: what it shows, nsswitch.conf, whether /etc/group has a "+" line, systemd's drop-in
# memberships, the directory's records, the user database service's memberships, and why the helper
# refuses to start (None: nobody holds the group, and it serves).
def source_rows(gid):
    files_systemd = ["passwd: files systemd\n", "group: files systemd\n"]
    compat = ["passwd: files\n", "group: compat\n"]
    member = "has members in the name service (alice); it must be the client's alone"
    twin = "shares its gid %d with group 'dirgroup' in the name service; it must be the client's alone" % gid
    client = CLIENT_GROUP_NAME
    return [
        ("systemd's drop-in, no service", files_systemd, False, ["alice:%s" % client], "", [], member),
        ("systemd after an action item", ["passwd: files systemd\n", "group: files [NOTFOUND=return] systemd\n"],
         False, ["alice:%s" % client], "", [], member),
        ("a directory after an action item", ["passwd: files\n", "group: files [NOTFOUND=return] tavikdir\n"],
         False, [], "group dirgroup %d alice listed\n" % gid, [], twin),
        ("compat's + lines, group_compat systemd", compat + ["group_compat: systemd\n"], True,
         ["alice:%s" % client], "", [], member),
        ("compat's + lines, a directory's logins", compat + ["group_compat: tavikdir\n"], True, [],
         "login alice %d\n" % gid, [], member),
        ("a directory that lists nothing", ["passwd: files tavikdir\n", "group: files tavikdir\n"], False, [],
         "group dirgroup %d dirusr hidden\nuser dirusr 64982 64982 hidden\n" % gid, [], twin),
        ("a user database service", files_systemd, False, [], "", [("alice", client)], member),
        ("nobody: systemd's memberships of another group", files_systemd, False, ["alice:alicegrp"], "",
         [("alice", "alicegrp")], None),
        ("nobody: compat's + lines, a directory's other groups", compat + ["group_compat: tavikdir\n"], True, [],
         "group dirgroup 64983 alice listed\nlogin alice 64981\n", [], None),
        # Two sources that read the same file list the group once each: that is one entry, not two.
        ("nobody: the files, and compat for logins", ["passwd: files\n", "group: files\n", "initgroups: compat\n"],
         False, [], "", [], None),
    ]


def case_name_service_sources(binary):
    """Not a served case: in every set-up of the name service that the C library accepts, the helper refuses
    to start exactly when the C library gives some user the client gid at login (getgrouplist, its own
    answer, in the same namespace): also where no listing shows it (systemd's drop-ins without a service, a
    source after an action item, compat's "+" lines, a directory that lists nothing)."""
    for module in ("libnss_systemd.so.2", "libnss_compat.so.2"):
        try:
            ctypes.CDLL(module)
        except OSError:
            skip("no %s here" % module)
    os.environ["LD_LIBRARY_PATH"] = rt.NSS_MODULES  # the helper's, where it finds the directory's module
    with open("/etc/group") as f:
        groups = f.readlines() + ["alicegrp:x:64981:alice\n"]
    with open("/etc/passwd") as f:
        users = f.readlines() + ["alice:x:64980:64980::/nonexistent:/usr/sbin/nologin\n"]
    bind_etc("passwd", users)
    os.makedirs(USERDB)
    for what, nsswitch, plus, dropins, directory, memberships, why in source_rows(rt.CLIENT_GID):
        bind_etc("nsswitch.conf", nsswitch)
        bind_etc("group", groups + (["+\n"] if plus else []))
        for dropin in dropins:
            with open("%s/%s.membership" % (USERDB, dropin), "w") as f:
                f.write("{}")
        with open("/run/tavik-test-directory", "w") as f:
            f.write(directory)
        service = UserDatabaseService(memberships=memberships) if memberships else None
        try:
            holding = logins_holding_the_group(["alice", "dirusr"])
            check(bool(holding) == (why is not None), "%s: the C library gives the group to %r" % (what, holding))
            if why is not None:
                expect_refused_start(binary, why)
                continue
            helper = Helper(binary)
            try:
                helper.wait_listening()
                expect(ask('{"action":"ping"}'), PING, what)
            finally:
                helper.stop()
        finally:
            if service:
                service.close()
            for dropin in dropins:
                os.unlink("%s/%s.membership" % (USERDB, dropin))
            umount_etc("group")
            umount_etc("nsswitch.conf")


def helper_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


TOUCH_CODE = r"""
import os, sys, time
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for _ in range(1000):
        os.utime(sys.argv[1])
"""


def case_watcher_unprovoked(helper):
    """Any local user may touch /run/lock (world-writable) beside /run/userdb, which the watcher watches
    through /run: two processes of nobody doing so in a loop cost the helper next to nothing (it spent
    about a core on them when every event of /run woke it)."""
    os.makedirs("/run/lock", mode=0o1777)
    os.chmod("/run/lock", 0o1777)
    seconds = 3
    before = helper_cpu_seconds(helper.proc.pid)
    touchers = [subprocess.Popen(as_user(NOBODY, [PYTHON, "-c", TOUCH_CODE, "/run/lock", str(seconds)]))
                for _ in range(2)]
    for p in touchers:
        p.wait()
        expect(p.returncode, 0, "a toucher's exit status")
    spent = helper_cpu_seconds(helper.proc.pid) - before
    check(spent < seconds / 6, "the helper spent %.2f s of CPU in %d s while nobody touched /run/lock" % (
        spent, seconds))
    expect(ask('{"action":"ping"}'), PING, "a ping afterwards")


def case_subgid_range(binary):
    """Not a served case: a subordinate gid range over the client gid lets its owner map the gid into a
    user namespace of theirs (newgidmap) and connect with it. The helper does not start on such a group,
    and once it sees a range appear while it runs (with no connection to look), it refuses every client."""
    if not os.path.exists("/etc/subgid"):
        skip("no /etc/subgid to bind a test file over")
    for lines, why in (
            (["nobody:%d:1\n" % rt.CLIENT_GID], "nobody: %d to %d" % (rt.CLIENT_GID, rt.CLIENT_GID)),
            (["root:100000:65536\n", "%d:%d:65536\n" % (NOBODY, rt.CLIENT_GID - 1000)],
             "%d: %d to %d" % (NOBODY, rt.CLIENT_GID - 1000, rt.CLIENT_GID + 64535)),
            # Every gid, as shadow before 4.20 reads a count of 0 from 0.
            (["nobody:0:0\n"], "nobody: 0 to 18446744073709551615")):
        bind_etc("subgid", lines)
        try:
            expect_refused_start(binary, "has its gid %d in subordinate gid ranges in /etc/subgid (%s); it must be "
                                 "the client's alone" % (rt.CLIENT_GID, why))
        finally:
            umount_etc("subgid")

    bind_etc("subgid", ["root:100000:65536\n"])
    os.unlink(LOG_PATH)  # the log of this helper alone
    helper = Helper(binary)
    try:
        helper.wait_listening()
        expect(ask('{"action":"ping"}'), PING, "while no range holds the gid")
        rewrite_etc("subgid", "root:100000:65536\nnobody:%d:10\n" % (rt.CLIENT_GID - 5))
        why = ("socket group '%s' has its gid %d in subordinate gid ranges in /etc/subgid (nobody: %d to %d); it "
               "must be the client's alone" % (CLIENT_GROUP_NAME, rt.CLIENT_GID, rt.CLIENT_GID - 5, rt.CLIENT_GID + 4))
        deadline = time.monotonic() + 20
        while why + UNFIT_NOTICE not in helper.messages() and time.monotonic() < deadline:
            time.sleep(0.01)
        expect([m for m in helper.messages() if m.startswith("socket group")], [why + UNFIT_NOTICE],
               "log of the range, before any client connects")
        rewrite_etc("subgid", "root:100000:65536\n")
        expect(ask('{"action":"ping"}'), REFUSED, "once a range held the gid")
    finally:
        helper.stop()
        umount_etc("subgid")


CASES = {"group_rechecked": case_group_rechecked, "membership_while_busy": case_membership_while_busy,
         "watcher_unprovoked": case_watcher_unprovoked}
OWN_HELPER_CASES = {"name_service": case_name_service, "subgid_range": case_subgid_range,
                    "unwatched_source": case_unwatched_source, "name_service_sources": case_name_service_sources}
