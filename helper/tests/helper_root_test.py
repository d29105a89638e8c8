#!/usr/bin/python3
"""Runs the real helper binary as root with real clients.

Usage (as root): unshare --mount --propagation private /usr/bin/python3 helper_root_test.py HELPER PRELOAD NSS CASE

Fresh tmpfs mounts on /var/run, /var/log and /tmp of the private mount namespace make the helper's fixed
paths real without touching the machine, and the namespace's own /etc/group holds the client group. The
client is a copy of python3 made setgid to that group, as an installation makes the desktop client.
PRELOAD is the library the LD_PRELOAD case injects, NSS the stand-in directory service's name service module
(nss_directory.c). Exit status 0 passes, 1 fails, 77 skips.
"""

import errno
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

SOCKET_PATH = "/var/run/tavikvpn-helper.sock"
LOG_PATH = "/var/log/tavikvpn-helper.log"
SCRIPT_PATTERN = re.compile(r"^tavikvpn-helper-script-")
LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*)$")
CLIENT_GROUP_NAME = "tavikvpn-testclient"  # the test build's client group
CLIENT = "/tmp/tavik-helper-allowed/client"  # the desktop client: a copy of python3, setgid to the group
PYTHON = "/usr/bin/python3"                  # the user's other code
NOBODY = 65534
ETC = "/var/run/tavik-test-etc"  # the namespace's own /etc/group, /etc/passwd and /etc/nsswitch.conf
PRELOAD = None  # the injected library, from the command line
NSS_MODULES = None  # the directory that holds the stand-in directory's module, from the command line

INVALID = {"success": False, "error": "invalid request \u2014 expected JSON with action field"}
MISSING = {"success": False, "error": "run-script: missing or empty 'script' field"}
PING = {"success": True, "message": "pong", "version": "2.0.0-alpha.1"}
REFUSED = {"success": False, "error": "unauthorized client"}
REFUSED_BYTES = b'{"error":"unauthorized client","success":false}'

# The start of every client process: connected to the helper, or "EACCES" and done when the socket file
# does not let it connect.
CONNECT_CODE = r"""
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except PermissionError:
    sys.stdout.write("EACCES")
    sys.exit(0)
"""

# A client process: writes its request, half-closes and reads to the end; a reset is no end of stream
# and fails it. A refused client may find that the helper takes nothing more from it: it reads the
# refusal all the same.
CLIENT_CODE = CONNECT_CODE + r"""
try:
    s.sendall(sys.stdin.buffer.read())
    s.shutdown(socket.SHUT_WR)
except BrokenPipeError:
    pass
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
"""

# The rest of a client: the reply read from an inherited descriptor.
READ_FD_CODE = r"""
import os, sys
fd = int(sys.argv[1])
while True:
    try:
        chunk = os.read(fd, 65536)
    except ConnectionResetError:
        break
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
"""

# The user's other code borrowing the client's identity: it connects and sends its own request, then
# becomes the client (exec), which reads the reply.
EXEC_AFTER_CONNECT_CODE = CONNECT_CODE + r"""
s.sendall(sys.argv[2].encode())
s.shutdown(socket.SHUT_WR)
os.set_inheritable(s.fileno(), True)
os.execv(sys.argv[3], [sys.argv[3], "-c", sys.argv[4], str(s.fileno())])
"""

# The user's other code attaching to the client it started, as a debugger would.
PTRACE_CODE = r"""
import ctypes, os, signal, subprocess, sys
libc = ctypes.CDLL("libc.so.6", use_errno=True)
client = subprocess.Popen([sys.argv[1], "-c", "import time; print('ready', flush=True); time.sleep(30)"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
client.stdout.readline()
PTRACE_ATTACH = 16
attached = libc.ptrace(PTRACE_ATTACH, client.pid, None, None) == 0
sys.stdout.write("attached" if attached else os.strerror(ctypes.get_errno()))
# Not through Popen: it would take the tracee's stop for its end and never send the signal.
os.kill(client.pid, signal.SIGKILL)
while True:
    _, status = os.waitpid(client.pid, 0)
    if os.WIFEXITED(status) or os.WIFSIGNALED(status):
        break
"""

# Any local user watching /tmp: a name that shows a script's UUID before the script is there gets a
# directory planted at the script's final name. The final name itself is left alone.
PLANTER_CODE = r"""
import ctypes, os, re, struct, sys
libc = ctypes.CDLL("libc.so.6", use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, b"/tmp", 0x100 | 0x80) < 0:  # IN_CREATE | IN_MOVED_TO
    sys.exit("inotify: %s" % os.strerror(ctypes.get_errno()))
print("ready", flush=True)
uuid = re.compile(rb"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")
while True:
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        _, _, _, length = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + length].rstrip(b"\0")
        at += 16 + length
        found = uuid.search(name)
        if not found:
            continue
        final = b"tavikvpn-helper-script-" + found.group(0) + b".sh"
        if name != final:
            try:
                os.mkdir(b"/tmp/" + final)
            except OSError:
                pass
"""

class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(77)


def free_gid(group_lines):
    used = {int(line.split(":")[2]) for line in group_lines if line.count(":") >= 3}
    return next(gid for gid in range(64100, 65000) if gid not in used)


def bind_etc(name, lines):
    """Replaces /etc/<name> in this namespace (stacked: umount_etc brings the previous one back)."""
    path = "%s/%s.%d" % (ETC, name, len(os.listdir(ETC)))
    with open(path, "w") as f:
        f.writelines(lines)
    subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)


def umount_etc(name):
    subprocess.run(["umount", "/etc/" + name], check=True)


def add_accounts(count):
    """`count` more users, each with a group of their own and a member in the next one's, in this
    namespace's /etc/passwd and /etc/group (bound over them; remove_accounts takes them away again)."""
    if count == 0:
        return
    with open("/etc/passwd") as f:
        users = f.readlines()
    with open("/etc/group") as f:
        groups = f.readlines()
    first = 70000
    bind_etc("passwd", users + ["benchuser%05d:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (i, first + i, first + i)
                                for i in range(count)])
    bind_etc("group", groups + ["benchgroup%05d:x:%d:benchuser%05d\n" % (i, first + i, (i + 1) % count)
                                for i in range(count)])


def remove_accounts(count):
    if count > 0:
        umount_etc("group")
        umount_etc("passwd")


def setup_namespace():
    """Fresh /var/run, /var/log and /tmp, and the client group in /etc/group, all private to this
    namespace. Returns the group's gid."""
    if os.geteuid() != 0:
        skip("needs root")
    if os.readlink("/proc/self/ns/mnt") == os.readlink("/proc/%d/ns/mnt" % os.getppid()):
        # Never mount over the machine's own directories.
        print("FAIL: not in a private mount namespace (run under unshare --mount)")
        sys.exit(1)
    for path, mode in (("/var/run", "0755"), ("/var/log", "0755"), ("/tmp", "1777")):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", path], check=True)
    os.makedirs(ETC)
    # Users and groups from the files alone: no service may add or hide one.
    bind_etc("nsswitch.conf", ["passwd: files\n", "group: files\n", "shadow: files\n"])
    with open("/etc/group") as f:
        groups = f.readlines()
    gid = free_gid(groups)
    bind_etc("group", groups + ["%s:x:%d:\n" % (CLIENT_GROUP_NAME, gid)])
    return gid


class Helper:
    """The helper process with its standard output collected line by line."""

    def __init__(self, binary, env=None, **popen):
        self.lines = []
        self.proc = subprocess.Popen([binary, "ignored-argument"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, **popen)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode())

    def wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if any("listening on " + SOCKET_PATH in line for line in self.lines):
                return
            check(self.proc.poll() is None, "helper exited during start-up: %r" % self.lines)
            time.sleep(0.01)
        raise Failed("helper did not start: %r" % self.lines)

    def messages(self):
        """The logged messages so far. The log file is written before each reply goes out; standard
        output, read by another thread, is awaited until it holds as many lines."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(LOG_PATH) as f:
                    logged = f.read().count("\n")
            except FileNotFoundError:
                logged = 0
            if len(self.lines) >= logged:
                break
            time.sleep(0.01)
        return [LINE.match(line.rstrip("\n")).group(1) for line in list(self.lines)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)


CLIENT_GID = None  # set once the namespace has its client group
EGID_LOCK = threading.Lock()


def connect(as_client=True):
    """A connection from this process (root): as the client (the client group as effective gid while it
    connects, as the setgid client has it) or as root's other code. The connect waits while the listen
    queue is full, as a client's blocking connect does."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    with EGID_LOCK:  # the effective gid is the whole process's
        if as_client:
            os.setegid(CLIENT_GID)
        try:
            s.connect(SOCKET_PATH)
        finally:
            os.setegid(0)
    s.settimeout(30)
    return s


def read_to_end(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def exchange(request, as_client=True):
    """One request from this process; the raw reply."""
    if isinstance(request, str):
        request = request.encode()
    with connect(as_client) as s:
        try:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                raise
        return read_to_end(s)


def reply_of(raw):
    check(not raw.endswith(b"\n"), "reply ends with a line feed: %r" % raw[:200])
    reply = json.loads(raw)
    compact = json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode()
    check(raw == compact, "reply is not compact JSON: %r" % raw[:200])
    return reply


def ask(request):
    return reply_of(exchange(request))


def run_script(script):
    return ask(json.dumps({"action": "run-script", "script": script}))


def expect(got, want, what):
    check(got == want, "%s: got %r, want %r" % (what, got, want))


def as_user(uid, argv):
    if uid == 0:
        return argv
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv


def client_as(uid, request, executable=CLIENT, extra_env=()):
    """A request from another process: the client (or another copy of python3) as uid, with the extra
    variables in its environment only; its output."""
    env = ["env"] + ["%s=%s" % pair for pair in extra_env] if extra_env else []
    argv = as_user(uid, env + [executable, "-c", CLIENT_CODE, SOCKET_PATH])
    done = subprocess.run(argv, input=request.encode(), capture_output=True, timeout=30)
    check(done.returncode == 0, "client failed: %r" % done.stderr)
    return done.stdout


def install_client(path=CLIENT, setgid=True):
    """A copy of python3, root's; setgid to the client group as an installation makes the client."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(os.path.realpath(PYTHON), path)
    os.chown(path, 0, CLIENT_GID if setgid else 0)
    os.chmod(path, 0o2755 if setgid else 0o755)


def at_console(uid):
    os.makedirs("/run/systemd/seats", exist_ok=True)
    with open("/run/systemd/seats/seat0", "w") as f:
        f.write("ACTIVE=c1\nACTIVE_UID=%d\n" % uid)


def script_files():
    return [name for name in os.listdir("/tmp") if SCRIPT_PATTERN.match(name)]


# ---------------------------------------------------------------------------------------------------------
# Cases. Each gets a running helper (started with a known environment) and returns normally when it passes.


def case_ping_and_invalid_requests(helper):
    cases = [
        (b"", INVALID, "recv 0B"),
        (b"\xff\xfe{}", INVALID, "recv 0B"),
        (b"\xc3\xa9", INVALID, "recv 1B"),  # one accented letter in two bytes
        (b"[1,2]", INVALID, "recv 5B"),
        (b'"ping"', INVALID, "recv 6B"),
        (b'{"action":5}', INVALID, "recv 12B"),
        (b'{"action":"ping","script":"id","extra":[1,{}]}', PING, "recv 46B"),
        (b'{"action":"PING"}', {"success": False, "error": "unknown action: PING"}, "recv 17B"),
    ]
    for request, want, line in cases:
        before = len(helper.messages())
        expect(ask(request), want, repr(request))
        expect(helper.messages()[before:], [line], "log of %r" % request)
    expect(exchange('{"action":"ping"}'), b'{"message":"pong","success":true,"version":"2.0.0-alpha.1"}', "ping bytes")


def case_run_script_requests(helper):
    for request in ('{"action":"run-script"}', '{"action":"run-script","script":5}',
                    '{"action":"run-script","script":""}'):
        expect(ask(request), MISSING, request)
    cases = [
        ("exit 3", "", 3),
        ("exit 7", "", 7),
        ("printf a; printf b >&2", "ab", 0),
        ("printf 'x'; kill -9 $$", "x", 9),
        ("printf 'bad \\xff'", "", 0),
        ("printf '%s|%s|%s' \"$PATH\" \"$HELPER_TEST_VAR\" \"$(id -u)\"",
         "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin|kept as is|0", 0),
        # The helper ignores SIGPIPE; its scripts must not, nor any other signal, and they block none.
        ("sed -n 's/^Sig\\(Ign\\|Blk\\):\\t//p' /proc/self/status", "0000000000000000\n" * 2, 0),
    ]
    for script, output, code in cases:
        before = len(helper.messages())
        expect(run_script(script), {"success": True, "exit": code, "stdout": output, "stderr": ""}, script)
        messages = helper.messages()[before:]
        check(len(messages) == 2 and messages[1] == "run-script exit=%d output=%dB" % (code, len(output)),
              "log of %r: %r" % (script, messages))
    big = run_script("head -c 1048576 /dev/zero | tr '\\0' y")
    check(big["exit"] == 0 and big["stdout"] == "y" * 1048576, "1 MiB of output not returned whole")
    log = open(LOG_PATH).read()
    check("printf" not in log and "yyyy" not in log, "script text or output in the log")


def case_large_request(helper):
    head = '{"action":"ping","pad":"'
    request = (head + "a" * (1000000 - len(head) - 2) + '"}').encode()
    check(len(request) == 1000000, "request size")
    before = len(helper.messages())
    expect(ask(request), PING, "1,000,000-byte request")
    expect(helper.messages()[before:], ["recv 1000000B"], "log of the large request")
    # Over the limit: dropped without a reply, and the next client is served.
    expect(exchange(b" " * (8 * 1024 * 1024 + 1)), b"", "request over the limit")
    expect(ask('{"action":"ping"}'), PING, "after the dropped request")


def case_disconnect_before_reply(helper):
    for _ in range(3):
        s = connect()
        s.sendall(json.dumps({"action": "run-script", "script": "sleep 0.2; head -c 1000000 /dev/zero"}).encode())
        s.shutdown(socket.SHUT_WR)
        s.close()
    expect(ask('{"action":"ping"}'), PING, "after clients that left")
    check(helper.proc.poll() is None, "helper ended")
    check(sum("run-script exit=0" in m for m in helper.messages()) == 3, "the scripts did not all run")


def case_request_timeout(helper):
    silent = connect()
    silent.sendall(b'{"action":"ping"}')  # never half-closes
    time.sleep(0.2)
    replies = {}

    def waiting_client():
        replies["second"] = ask('{"action":"ping"}')

    second = threading.Thread(target=waiting_client)
    second.start()
    expect(read_to_end(silent), b"", "reply to the client that never half-closed")
    silent.close()
    second.join(30)
    expect(replies.get("second"), PING, "client queued behind the silent one")
    check(any(m.startswith("request dropped") for m in helper.messages()), "no log line for the dropped request")


def case_concurrent_clients_queue(helper):
    # The slow client is queued first: its request is on the way before the fast one connects. The
    # fast one must not be answered before the slow script has ended.
    slow_socket = connect()
    slow_socket.sendall(json.dumps({"action": "run-script", "script": "sleep 0.5; touch /tmp/slow-done"}).encode())
    slow_socket.shutdown(socket.SHUT_WR)
    replies = {}

    def fast():
        replies["fast"] = ask('{"action":"ping"}')
        replies["slow done before fast reply"] = os.path.exists("/tmp/slow-done")

    thread = threading.Thread(target=fast)
    thread.start()
    replies["slow"] = reply_of(read_to_end(slow_socket))
    slow_socket.close()
    thread.join(20)
    expect(replies, {"slow": {"success": True, "exit": 0, "stdout": "", "stderr": ""}, "fast": PING,
                     "slow done before fast reply": True}, "queued clients")


def case_peer_root(helper):
    expect(ask('{"action":"ping"}'), PING, "root with the client group")
    install_client()
    expect(reply_of(client_as(0, '{"action":"ping"}')), PING, "root running the client")
    before = len(helper.messages())
    request = json.dumps({"action": "run-script", "script": "touch /tmp/ran"})
    expect(reply_of(client_as(0, request, PYTHON)), REFUSED, "root's other code")
    check(not os.path.exists("/tmp/ran"), "a refused client's script ran")
    messages = helper.messages()[before:]
    check(len(messages) == 1 and re.fullmatch(r"refused peer uid=0 gid=0 pid=\d+ \(now running .*python3.*\): "
                                              r"connected without the client group %d" % CLIENT_GID, messages[0]),
          "log: %r" % messages)


def case_peer_other_users(helper):
    install_client()
    request = json.dumps({"action": "run-script", "script": "touch /tmp/ran"})
    before = len(helper.messages())
    expect(reply_of(client_as(NOBODY, request)), REFUSED, "the client run by a user not at the console")
    at_console(1000)
    expect(reply_of(client_as(NOBODY, request)), REFUSED, "the client while another user is at the console")
    messages = helper.messages()[before:]
    check(len(messages) == 2 and all(m.startswith("refused peer uid=65534 gid=%d " % CLIENT_GID) and
                                     m.endswith("neither root nor the console user") for m in messages),
          "log: %r" % messages)
    at_console(NOBODY)
    expect(client_as(NOBODY, request, PYTHON), b"EACCES", "the console user's other code")
    check(not os.path.exists("/tmp/ran"), "a refused client's script ran")


def case_peer_console_user(helper):
    install_client()
    at_console(NOBODY)
    expect(reply_of(client_as(NOBODY, json.dumps({"action": "run-script", "script": "id -u; id -g"}))),
           {"success": True, "exit": 0, "stdout": "0\n0\n", "stderr": ""}, "the console user running the client")


def case_attack_exec_after_connect(helper):
    """The user's other code connects, sends its request and becomes the client before the helper looks."""
    install_client()
    at_console(NOBODY)
    request = json.dumps({"action": "run-script", "script": "touch /tmp/attack-ran"})
    for uid, want in ((NOBODY, b"EACCES"), (0, REFUSED_BYTES)):
        # The helper is held busy by a client of its own until the attacker has become the client.
        go = "/tmp/go-%d" % uid
        busy = threading.Thread(target=lambda: run_script(
            "for i in $(seq 3000); do [ -e %s ] && exit 0; sleep 0.01; done; exit 1" % go))
        busy.start()
        deadline = time.monotonic() + 20
        while not script_files() and time.monotonic() < deadline:
            time.sleep(0.01)
        argv = as_user(uid, [PYTHON, "-c", EXEC_AFTER_CONNECT_CODE, SOCKET_PATH, request, CLIENT, READ_FD_CODE])
        attacker = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        while attacker.poll() is None and time.monotonic() < deadline:
            try:
                if os.readlink("/proc/%d/exe" % attacker.pid) == CLIENT:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        open(go, "w").close()
        out, err = attacker.communicate(timeout=30)
        busy.join(30)
        check(attacker.returncode == 0, "attacker failed: %r" % err)
        expect(out, want, "exec after connect as uid %d" % uid)
        check(not os.path.exists("/tmp/attack-ran"), "the attacker's script ran (uid %d)" % uid)
    check(any("now running %s): connected without the client group" % CLIENT in m for m in helper.messages()),
          "the refusal does not show what the peer became")


def case_attack_ld_preload(helper):
    """The console user injects code into the client with LD_PRELOAD; the code asks for a script."""
    os.makedirs("/tmp/tavik-preload")
    shutil.copyfile(PRELOAD, "/tmp/tavik-preload/inject.so")
    os.chmod("/tmp/tavik-preload/inject.so", 0o755)
    out = "/tmp/tavik-preload-out"
    os.mkdir(out)
    os.chmod(out, 0o777)
    at_console(NOBODY)
    env = (("LD_PRELOAD", "/tmp/tavik-preload/inject.so"), ("TAVIK_PRELOAD_OUT", out))
    # Without the setgid bit (as clients were installed before) the injected code runs but has nothing
    # to show for it; with it, the loader ignores LD_PRELOAD and only the client's own code runs.
    for setgid in (False, True):
        for name in os.listdir(out):
            os.unlink(os.path.join(out, name))
        install_client(setgid=setgid)
        reply = client_as(NOBODY, '{"action":"ping"}', extra_env=env)
        check(not os.path.exists("/tmp/injected-ran"), "the injected script ran (setgid %s)" % setgid)
        injected = sorted(os.listdir(out))
        if setgid:
            expect(injected, [], "injected code ran in the setgid client")
            expect(reply_of(reply), PING, "the setgid client's own request")
        else:
            expect(injected, ["ran", "reply"], "the injected code did not run: the test shows nothing")
            with open(os.path.join(out, "reply")) as f:
                expect(f.read(), "connect: Permission denied", "what the injected code got")
            expect(reply, b"EACCES", "the client without the setgid bit")


def case_attack_ptrace(helper):
    """The console user cannot take over the client with a debugger; a copy without the setgid bit shows
    that the attach itself works."""
    for setgid, want in ((False, b"attached"), (True, b"Operation not permitted")):
        install_client(setgid=setgid)
        done = subprocess.run(as_user(NOBODY, [PYTHON, "-c", PTRACE_CODE, CLIENT]), capture_output=True, timeout=30)
        check(done.returncode == 0, "tracer failed: %r" % done.stderr)
        expect(done.stdout, want, "attach to the client (setgid %s)" % setgid)


def case_attack_directory_at_final_name(helper):
    """Any local user plants a directory wherever a script is about to appear."""
    planter = subprocess.Popen(as_user(NOBODY, [PYTHON, "-c", PLANTER_CODE]), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        expect(planter.stdout.readline(), b"ready\n", "planter start")
        # The planter works: a name that shows a UUID gets its directory.
        probe = "probe-00000000-1111-4222-8333-444444444444.tmp"
        open("/tmp/" + probe, "w").close()
        planted = "/tmp/tavikvpn-helper-script-00000000-1111-4222-8333-444444444444.sh"
        deadline = time.monotonic() + 5
        while not os.path.isdir(planted) and time.monotonic() < deadline:
            time.sleep(0.01)
        check(os.path.isdir(planted), "the planter does not plant")
        os.rmdir(planted)
        os.unlink("/tmp/" + probe)
        script = "#" + "x" * 200000 + "\necho ok"
        for attempt in range(20):
            expect(run_script(script), {"success": True, "exit": 0, "stdout": "ok\n", "stderr": ""},
                   "200 KB script, attempt %d" % attempt)
    finally:
        planter.kill()
        planter.wait()


def case_unread_reply_deadline(helper):
    """A client that never reads its 2 MB reply holds the others only until the reply time-out."""
    stuck = connect()
    stuck.sendall(json.dumps({"action": "run-script", "script": "head -c 2000000 /dev/zero | tr '\\0' y"}).encode())
    stuck.shutdown(socket.SHUT_WR)
    time.sleep(0.2)
    replies = {}

    def waiting_client():
        started = time.monotonic()
        replies["reply"] = ask('{"action":"ping"}')
        replies["took"] = time.monotonic() - started

    thread = threading.Thread(target=waiting_client, daemon=True)
    thread.start()
    thread.join(25)
    check(not thread.is_alive(), "the next client was still waiting after 25 s")
    expect(replies.get("reply"), PING, "the client behind the one that does not read")
    check(replies["took"] < 20, "the next client waited %.1f s" % replies["took"])
    got = read_to_end(stuck)
    stuck.close()
    check(len(got) < 2000000, "the unread reply was delivered whole after all")
    check("reply dropped: not read within the time-out" in helper.messages(), "no log line for the dropped reply")


def read_to_plain_end(s):
    """Everything up to the end of the stream; a reset raises."""
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return got
        got += chunk


def case_refused_peer_stream_ends(helper):
    """A refused client reading to the end gets the refusal and then end of stream, never a reset. One
    whose request is larger than the socket buffer cannot send all of it: the helper takes no more than
    what was queued when it refused (and so may take nothing of a request sent after that)."""
    for size in (20, 3000000):
        with connect(as_client=False) as s:
            try:
                s.sendall(json.dumps({"action": "ping", "pad": "p" * size}).encode())
                s.shutdown(socket.SHUT_WR)
                sent = True
            except BrokenPipeError:
                sent = False
            if size > 20:
                check(not sent, "the helper waited for a refused client's request of %d bytes" % size)
            time.sleep(0.2)  # the helper is done with the connection by now
            got = read_to_plain_end(s)
        expect(got, REFUSED_BYTES, "refused client's stream (request of %d bytes)" % size)


def case_refused_peers_hold_nobody(helper):
    """Refused peers that connect and then never finish their request cost the others no wait: a permitted
    client behind a crowd of them is answered at once. (Each used to hold the helper for up to a second.)"""
    started = time.monotonic()
    holders = []
    try:
        for _ in range(12):
            s = connect(as_client=False)
            holders.append(s)
            try:
                s.sendall(b'{"action":"ping"')  # never finished, never half-closed
            except BrokenPipeError:
                pass  # refused before it could send
        expect(ask('{"action":"ping"}'), PING, "client behind the refused peers")
        took = time.monotonic() - started
        for s in holders:
            expect(read_to_plain_end(s), REFUSED_BYTES, "stream of a refused peer that never half-closed")
            try:
                s.sendall(b"}")
                refused_more = False
            except BrokenPipeError:
                refused_more = True
            check(refused_more, "a refused peer could still send")
    finally:
        for s in holders:
            s.close()
    check(took < 6, "the client behind 12 refused peers waited %.1f s" % took)


def case_refusals_rate_limited(helper):
    before = len(helper.messages())
    for _ in range(100):
        expect(exchange('{"action":"ping"}', as_client=False), REFUSED_BYTES, "refused")
    expect(ask('{"action":"ping"}'), PING, "the client after the flood")
    refusals = [m for m in helper.messages()[before:] if m.startswith("refused peer")]
    expect(len(refusals), 10, "refusal lines logged for 100 refused peers")


def case_log_line_not_forged(helper):
    """A peer's executable path is logged; a line feed in it must not start a line of its own."""
    evil = "/tmp/evil\n[2025-01-01T00:00:00Z] forged/client"
    install_client(evil, setgid=False)
    before = len(helper.messages())
    expect(reply_of(client_as(0, '{"action":"ping"}', evil)), REFUSED, "client at the odd path")
    messages = helper.messages()[before:]
    check(len(messages) == 1 and "(now running /tmp/evil\\n[2025-01-01T00:00:00Z] forged/client)" in messages[0],
          "log: %r" % messages)


def case_script_files_removed(helper):
    seen = run_script("stat -c '%a %U %F' \"$0\"; printf '%s' \"$0\"")
    check(re.fullmatch(r"700 root regular file\n/tmp/tavikvpn-helper-script-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.sh",
                       seen["stdout"]), "script file: %r" % seen["stdout"])
    for script in ("exit 0", "exit 3", "kill -9 $$", "printf '\\xff'"):
        run_script(script)
        expect(script_files(), [], "script files after %r" % script)
    # A script that cannot be written: /tmp read-only for a moment.
    subprocess.run(["mount", "-o", "remount,ro", "/tmp"], check=True)
    try:
        failed = run_script("echo never")
    finally:
        subprocess.run(["mount", "-o", "remount,rw", "/tmp"], check=True)
    expect(failed, {"success": True, "exit": 1, "stdout": "helper: failed to write script tmpfile: Read-only file system",
                    "stderr": ""}, "unwritable script")
    expect(helper.messages()[-1], "run-script exit=1 output=%dB" % len(failed["stdout"]), "log of the failure")
    expect(script_files(), [], "script files after the write failure")


def gshadow_lines():
    with open("/etc/gshadow") as f:
        return [line for line in f if not line.startswith(CLIENT_GROUP_NAME + ":")]


def case_log_file(helper):
    check(stat.S_IMODE(os.stat(LOG_PATH).st_mode) & 0o022 == 0, "log file writable by others")
    first = open(LOG_PATH).read()
    expect([LINE.match(l).group(1) for l in first.splitlines()],
           ["tavikvpn-helper 2.0.0-alpha.1 starting...", "listening on " + SOCKET_PATH], "start-up lines")
    ask('{"action":"ping"}')
    appended = open(LOG_PATH).read()
    check(appended.startswith(first) and appended[len(first):].endswith("] recv 17B\n"), "not appended: %r" % appended)
    os.unlink(LOG_PATH)
    ask('{"action":"nope"}')
    again = open(LOG_PATH).read()
    check(LINE.match(again.rstrip("\n")) and again.endswith("] recv 17B\n") and again.count("\n") == 1,
          "log not started again: %r" % again)
    deadline = time.monotonic() + 5
    while len(helper.lines) < (appended + again).count("\n") and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)  # a line printed twice would show up by now
    expect("".join(helper.lines), appended + again, "standard output (every line exactly once)")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def expect_refused_start(binary, why):
    """The helper started where the client group is unfit: it exits with status 1, saying why, and leaves
    no socket behind."""
    helper = Helper(binary)
    deadline = time.monotonic() + 10
    while helper.proc.poll() is None and time.monotonic() < deadline:
        if any("listening on " + SOCKET_PATH in line for line in helper.lines):
            break
        time.sleep(0.01)
    serving = helper.proc.poll() is None
    helper.stop()
    check(not serving, "the helper serves when the group %s: %r" % (why, helper.lines))
    expect(helper.proc.returncode, 1, "exit status when the group %s" % why)
    expect(LINE.match(helper.lines[-1].rstrip("\n")).group(1), "socket group '%s' %s" % (CLIENT_GROUP_NAME, why),
           "last log line")
    check(not os.path.exists(SOCKET_PATH), "socket file left when the group %s" % why)


def case_startup(binary):
    """Not a served case: the start-up checks run their own helper processes."""
    helper = Helper(binary)
    try:
        helper.wait_listening()
        st = os.stat(SOCKET_PATH)
        check(stat.S_ISSOCK(st.st_mode), "no socket file")
        expect((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o660, 0, CLIENT_GID), "socket owner, group and mode")
    finally:
        helper.stop()
    # A stale socket file is replaced by the next start.
    helper = Helper(binary)
    try:
        helper.wait_listening()
        expect(ask('{"action":"ping"}'), PING, "after a restart over the stale socket file")
    finally:
        helper.stop()
    # A group that is missing, or that a user can take as their own, is no identity: the helper does not
    # serve at all.
    with open("/etc/group") as f:
        groups = [line for line in f if not line.startswith(CLIENT_GROUP_NAME + ":")]
    with open("/etc/passwd") as f:
        users = f.readlines()
    shadow = gshadow_lines()
    group_line = "%s:x:%d:" % (CLIENT_GROUP_NAME, CLIENT_GID)
    for name, lines, why in (
            ("group", groups, "not found"),
            ("group", groups + [group_line + "nobody,daemon\n"], "has members (nobody, daemon); it must be the client's alone"),
            ("group", groups + [group_line + "\n", "twin:x:%d:\n" % CLIENT_GID],
             "shares its gid %d with group 'twin'; it must be the client's alone" % CLIENT_GID),
            ("gshadow", shadow + ["%s:!::nobody\n" % CLIENT_GROUP_NAME],
             "has members in /etc/gshadow (nobody); it must be the client's alone"),
            ("gshadow", shadow + ["%s:!:daemon:\n" % CLIENT_GROUP_NAME],
             "has administrators in /etc/gshadow (daemon); it must be the client's alone"),
            ("gshadow", shadow + ["%s:$6$salt$hash::\n" % CLIENT_GROUP_NAME],
             "has a password in /etc/gshadow; it must be the client's alone"),
            ("passwd", users + ["tavikuser:x:64999:%d::/nonexistent:/usr/sbin/nologin\n" % CLIENT_GID],
             "is the primary group of tavikuser; it must be the client's alone")):
        bind_etc(name, lines)
        try:
            expect_refused_start(binary, why)
        finally:
            umount_etc(name)
    # Something at the path that cannot be removed: bind fails and the helper exits with status 1.
    os.mkdir(SOCKET_PATH)
    done = subprocess.run([binary], capture_output=True, timeout=10)
    expect(done.returncode, 1, "exit status")
    messages = [LINE.match(l).group(1) for l in done.stdout.decode().splitlines()]
    expect(messages, ["tavikvpn-helper 2.0.0-alpha.1 starting...", "bind() failed: errno=%d" % errno.EADDRINUSE],
           "start-up log")


def case_sigchld_ignored(binary):
    """Not a served case: a starter that ignores SIGCHLD (which the helper inherits across exec) would have
    the kernel reap every script, and take its status with it."""
    helper = Helper(binary, preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    try:
        helper.wait_listening()
        for script, code in (("exit 0", 0), ("exit 7", 7), ("kill -9 $$", 9)):
            expect(run_script(script)["exit"], code, "exit status of %r" % script)
    finally:
        helper.stop()


def case_script_descriptors(binary):
    """Not a served case: the helper starts without standard input and with a descriptor it should not
    have; its scripts get the three standard descriptors and nothing else."""
    extra = os.open("/dev/zero", os.O_RDONLY)
    helper = Helper(binary, pass_fds=(extra,), preexec_fn=lambda: os.close(0))
    try:
        helper.wait_listening()
        seen = run_script("readlink /proc/self/fd/0; ls /proc/self/fd")
        expect(seen["stdout"], "/dev/null\n0\n1\n2\n3\n", "descriptors of a script's command (3: ls's own)")
    finally:
        helper.stop()
        os.close(extra)


def main():
    global CLIENT_GID, PRELOAD, NSS_MODULES
    binary, PRELOAD, nss, name = sys.argv[1:5]
    # The build tree may itself lie under /tmp, which the fresh mounts hide: carry the binaries across.
    images = []
    for path in (binary, PRELOAD, nss):
        with open(path, "rb") as f:
            images.append(f.read())
    CLIENT_GID = setup_namespace()
    binary = "/tmp/tavik-helper-under-test/tavikvpn-helper"
    PRELOAD = "/tmp/tavik-helper-under-test/preload.so"
    NSS_MODULES = "/tmp/tavik-helper-under-test/nss"
    os.makedirs(NSS_MODULES)
    for path, content in zip((binary, PRELOAD, NSS_MODULES + "/" + os.path.basename(nss)), images):
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o755)
    import helper_root_group_cases as group  # its cases use this module's globals, set above
    own = dict(OWN_HELPER_CASES, **group.OWN_HELPER_CASES)
    served = dict(CASES, **group.CASES)
    try:
        if name in own:
            own[name](binary)
        else:
            env = dict(os.environ, PATH="/nonexistent", HELPER_TEST_VAR="kept as is")
            helper = Helper(binary, env)
            try:
                helper.wait_listening()
                served[name](helper)
                check(helper.proc.poll() is None, "helper ended")
                expect(script_files(), [], "script files left behind")
            finally:
                helper.stop()
    except Failed as e:
        print("FAIL: %s" % e)
        sys.exit(1)
    print("PASS: " + name)


OWN_HELPER_CASES = {"startup": case_startup, "script_descriptors": case_script_descriptors,
                    "sigchld_ignored": case_sigchld_ignored}


if __name__ == "__main__":
    # Run as the module helper_root_test, so that the cases of helper_root_group_cases.py, which import
    # it, see the globals that main sets (CLIENT_GID), not those of a second copy.
    import helper_root_test
    helper_root_test.main()
