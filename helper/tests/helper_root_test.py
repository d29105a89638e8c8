#!/usr/bin/python3
"""Runs the real helper binary as root with real clients.

Usage (as root): unshare --mount --propagation private /usr/bin/python3 helper_root_test.py HELPER CASE

Fresh tmpfs mounts on /var/run, /var/log and /tmp of the private mount namespace make the helper's fixed
paths real without touching the machine. Exit status 0 passes, 1 fails, 77 skips.
"""

import errno
import json
import os
import re
import shutil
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
ALLOWED_CLIENT = "/tmp/tavik-helper-allowed/client"  # listed in the test build
OTHER_CLIENT = "/tmp/tavik-helper-other/client"      # not listed
NOBODY = 65534

INVALID = {"success": False, "error": "invalid request \u2014 expected JSON with action field"}
MISSING = {"success": False, "error": "run-script: missing or empty 'script' field"}
PING = {"success": True, "message": "pong", "version": "2.0.0-alpha.1"}
REFUSED = {"success": False, "error": "unauthorized client"}

# A refused client's request is never read: its write may fail and its stream may end in a reset once
# the helper closes; the refusal is still in its receive buffer.
CLIENT_CODE = r"""
import errno, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
try:
    s.sendall(sys.stdin.buffer.read())
    s.shutdown(socket.SHUT_WR)
except OSError as e:
    if e.errno not in (errno.EPIPE, errno.ECONNRESET):
        raise
while True:
    try:
        chunk = s.recv(65536)
    except ConnectionResetError:
        break
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
"""

class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(77)


def setup_namespace():
    if os.geteuid() != 0:
        skip("needs root")
    if os.readlink("/proc/self/ns/mnt") == os.readlink("/proc/%d/ns/mnt" % os.getppid()):
        # Never mount over the machine's own directories.
        print("FAIL: not in a private mount namespace (run under unshare --mount)")
        sys.exit(1)
    for path, mode in (("/var/run", "0755"), ("/var/log", "0755"), ("/tmp", "1777")):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", path], check=True)
    a, b = socket.socketpair()
    try:
        a.getsockopt(socket.SOL_SOCKET, 77)  # SO_PEERPIDFD
    except OSError:
        skip("kernel without SO_PEERPIDFD (Linux 6.5+): the helper refuses every peer there")
    finally:
        a.close()
        b.close()


class Helper:
    """The helper process with its standard output collected line by line."""

    def __init__(self, binary, env=None):
        self.lines = []
        self.proc = subprocess.Popen([binary, "ignored-argument"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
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


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(SOCKET_PATH)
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


def exchange(request):
    """One request from this process (root, running the listed python3); the raw reply."""
    if isinstance(request, str):
        request = request.encode()
    with connect() as s:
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


def client_as(uid, request, executable="/usr/bin/python3"):
    """A request from another process: python3 (or a copy of it at another path) as uid."""
    argv = [executable, "-c", CLIENT_CODE, SOCKET_PATH]
    if uid != 0:
        argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv
    done = subprocess.run(argv, input=request.encode(), capture_output=True, timeout=30)
    check(done.returncode == 0, "client failed: %r" % done.stderr)
    return done.stdout


def install_client(path, mode=0o755, owner=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(os.path.realpath("/usr/bin/python3"), path)
    os.chown(path, owner, 0)
    os.chmod(path, mode)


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
        # The helper ignores SIGPIPE; its scripts must not (bit 12 of the ignored set is SIGPIPE).
        ("printf '%x' $(( 0x$(sed -n 's/^SigIgn:\\t//p' /proc/self/status) & 0x1000 ))", "0", 0),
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


def case_peer_root_allowed(helper):
    expect(ask('{"action":"ping"}'), PING, "root python3 client")
    install_client(ALLOWED_CLIENT)
    expect(reply_of(client_as(0, '{"action":"ping"}', ALLOWED_CLIENT)), PING, "root client at the listed path")


def case_peer_other_uid_refused(helper):
    before = len(helper.messages())
    request = json.dumps({"action": "run-script", "script": "touch /tmp/ran"})
    expect(reply_of(client_as(NOBODY, request)), REFUSED, "uid 65534, not at the console")
    check(not os.path.exists("/tmp/ran"), "a refused client's script ran")
    messages = helper.messages()[before:]
    check(len(messages) == 1 and messages[0].startswith("refused peer uid=65534"), "log: %r" % messages)


def case_peer_console_user_allowed(helper):
    request = json.dumps({"action": "run-script", "script": "id -u"})
    os.makedirs("/run/systemd/seats")
    with open("/run/systemd/seats/seat0", "w") as f:
        f.write("ACTIVE=c1\nACTIVE_UID=1000\n")
    expect(reply_of(client_as(NOBODY, request)), REFUSED, "another user is at the console")
    with open("/run/systemd/seats/seat0", "w") as f:
        f.write("ACTIVE=c1\nACTIVE_UID=%d\n" % NOBODY)
    expect(reply_of(client_as(NOBODY, request)), {"success": True, "exit": 0, "stdout": "0\n", "stderr": ""},
           "console user")


def case_peer_executable_not_listed(helper):
    install_client(OTHER_CLIENT)
    request = json.dumps({"action": "run-script", "script": "touch /tmp/ran"})
    expect(reply_of(client_as(0, request, OTHER_CLIENT)), REFUSED, "root client not in the list")
    check(not os.path.exists("/tmp/ran"), "a refused client's script ran")
    check(any(m.endswith(OTHER_CLIENT + " is not allowed") for m in helper.messages()), "no refusal logged")


def case_peer_executable_writable_by_others(helper):
    request = json.dumps({"action": "run-script", "script": "touch /tmp/ran"})
    for mode, owner, why in ((0o757, 0, "is writable by others"), (0o775, 0, "is writable by others"),
                             (0o755, NOBODY, "is not owned by root")):
        install_client(ALLOWED_CLIENT, mode, owner)
        expect(reply_of(client_as(0, request, ALLOWED_CLIENT)), REFUSED, "listed client mode %o owner %d" % (mode, owner))
        check(helper.messages()[-1].endswith(why), "log: %r" % helper.messages()[-1])
    check(not os.path.exists("/tmp/ran"), "a refused client's script ran")
    install_client(ALLOWED_CLIENT, 0o755, 0)
    expect(reply_of(client_as(0, request, ALLOWED_CLIENT))["success"], True, "the same client made safe")
    check(os.path.exists("/tmp/ran"), "the safe client's script did not run")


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


def case_startup(binary):
    """Not a served case: the start-up checks run their own helper processes."""
    helper = Helper(binary)
    try:
        helper.wait_listening()
        st = os.stat(SOCKET_PATH)
        check(stat.S_ISSOCK(st.st_mode), "no socket file")
        expect((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o660, 0, NOBODY), "socket owner, group and mode")
    finally:
        helper.stop()
    # A stale socket file is replaced by the next start.
    helper = Helper(binary)
    try:
        helper.wait_listening()
        expect(ask('{"action":"ping"}'), PING, "after a restart over the stale socket file")
    finally:
        helper.stop()
    # The socket group missing: the socket cannot be restricted, so the helper does not serve at all.
    with open("/etc/group") as f:
        groups = [line for line in f if not line.startswith("nogroup:")]
    with open("/tmp/group", "w") as f:
        f.writelines(groups)
    with open("/tmp/nsswitch.conf", "w") as f:
        f.write("passwd: files\ngroup: files\n")
    subprocess.run(["mount", "--bind", "/tmp/group", "/etc/group"], check=True)
    subprocess.run(["mount", "--bind", "/tmp/nsswitch.conf", "/etc/nsswitch.conf"], check=True)
    try:
        done = subprocess.run([binary], capture_output=True, timeout=10)
    finally:
        subprocess.run(["umount", "/etc/nsswitch.conf"], check=True)
        subprocess.run(["umount", "/etc/group"], check=True)
    expect(done.returncode, 1, "exit status without the socket group")
    expect([LINE.match(l).group(1) for l in done.stdout.decode().splitlines()][-1], "socket group 'nogroup' not found",
           "log without the socket group")
    check(not os.path.exists(SOCKET_PATH), "socket file left without its group")
    # Something at the path that cannot be removed: bind fails and the helper exits with status 1.
    os.mkdir(SOCKET_PATH)
    done = subprocess.run([binary], capture_output=True, timeout=10)
    expect(done.returncode, 1, "exit status")
    messages = [LINE.match(l).group(1) for l in done.stdout.decode().splitlines()]
    expect(messages, ["tavikvpn-helper 2.0.0-alpha.1 starting...", "bind() failed: errno=%d" % errno.EADDRINUSE],
           "start-up log")


def main():
    binary, name = sys.argv[1], sys.argv[2]
    # The build tree may itself lie under /tmp, which the fresh mounts hide: carry the binary across.
    with open(binary, "rb") as f:
        image = f.read()
    setup_namespace()
    binary = "/tmp/tavik-helper-under-test/tavikvpn-helper"
    os.makedirs(os.path.dirname(binary))
    with open(binary, "wb") as f:
        f.write(image)
    os.chmod(binary, 0o755)
    try:
        if name == "startup":
            case_startup(binary)
        else:
            env = dict(os.environ, PATH="/nonexistent", HELPER_TEST_VAR="kept as is")
            helper = Helper(binary, env)
            try:
                helper.wait_listening()
                CASES[name](helper)
                check(helper.proc.poll() is None, "helper ended")
                expect(script_files(), [], "script files left behind")
            finally:
                helper.stop()
    except Failed as e:
        print("FAIL: %s" % e)
        sys.exit(1)
    print("PASS: " + name)


if __name__ == "__main__":
    main()
