#!/usr/bin/python3
"""The tavik-farend program as scripts and the demo use it: options, the READY line, the client
configuration file, the control socket, log lines, a client session through it (ws_client.py) and a clean
stop on SIGTERM. Usage: program_test.py PATH_TO_TAVIK_FAREND (exit status 77: skipped)."""
import base64
import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def check(cond, what):
    if not cond:
        print("FAILED: " + what, flush=True)
        sys.exit(1)


def read_line(proc, prefix, limit=15):
    end = time.time() + limit
    buf = b""
    while time.time() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        buf += chunk
        for line in buf.decode().splitlines():
            if line.startswith(prefix):
                return line[len(prefix):]
    return None


def main(binary):
    try:
        import websockets  # noqa: F401
        import cryptography  # noqa: F401
    except ImportError:
        print("skipped: needs python3-websockets and python3-cryptography")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="farend-program-")
    key_file = os.path.join(tmp, "client.key")
    with open(key_file, "w") as f:
        f.write(base64.b64encode(os.urandom(32)).decode() + "\n")
    server_pub = base64.b64encode(os.urandom(32)).decode()
    config, control = os.path.join(tmp, "client.json"), os.path.join(tmp, "control.sock")
    log = open(os.path.join(tmp, "stderr.log"), "w+")
    proc = subprocess.Popen([binary, "--relays", "2", "--echo", "--base-url", "--wg-server-public-key", server_pub,
                             "--client-private-key-file", key_file, "--client-address", "10.7.0.2",
                             "--account", "lic-1=secret-token-1", "--config-out", config, "--user-token",
                             "secret-token-1", "--num-paths", "2", "--control", control],
                            stdout=subprocess.PIPE, stderr=log)
    try:
        ready = read_line(proc, "READY ")
        check(ready is not None, "READY line")
        info = json.loads(ready)
        check(len(info["server_public_key"]) == 64, "server key in READY")
        check(len(info["relays"]) == 2 and len(info["relays"][0]["pin"]) == 64, "relays in READY")
        check(info["base_url_http"].startswith("http://127.0.0.1:"), "base URL in READY")
        check(info["control"] == control and info["config_out"] == config, "paths in READY")

        check(stat.S_IMODE(os.stat(config).st_mode) == 0o600, "config file mode 0600")
        cfg = json.load(open(config))
        check(cfg["server_public_key"] == info["server_public_key"], "config server key")
        check(cfg["user_token"] == "secret-token-1" and cfg["num_paths"] == 2, "config token and paths")
        check([r["endpoints"][0]["port"] for r in cfg["relays"]] == [r["data_ports"][0] for r in info["relays"]],
              "config ports")
        check(cfg["relays"][1]["endpoints"][0]["cert_hash"] == info["relays"][1]["pin"], "config pins")
        check(cfg["relays"][0]["mgmt_endpoints"][0]["port"] == info["relays"][0]["mgmt_ports"][0], "config mgmt")

        ctl = socket.socket(socket.AF_UNIX)
        ctl.connect(control)
        reader = ctl.makefile("r")

        def command(line):
            ctl.sendall((line + "\n").encode())
            return json.loads(reader.readline())

        check(command("help")["ok"], "help")
        check(not command("no-such-command")["ok"], "unknown command refused")
        check("no relay 9" in command("refuse 9 on")["error"], "relay index checked")
        check(command("sessions") == {"ok": True, "sessions": []}, "no sessions yet")
        check(command("refuse 1 on")["ok"] and command("refuse 1 off")["ok"], "refuse on and off")

        relay = info["relays"][1]
        client = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "ws_client.py"), "127.0.0.1",
                                 str(relay["data_ports"][0]), relay["pin"], info["server_public_key"],
                                 "secret-token-1", "echo"], capture_output=True, text=True, timeout=60)
        check(client.returncode == 0, "ws_client: " + client.stdout + client.stderr)
        creds = json.loads(client.stdout.split("CREDENTIALS ", 1)[1].splitlines()[0])
        check(creds["server_pub"] == server_pub and creds["client_ip"] == "10.7.0.2", "credentials")
        check("ECHO OK" in client.stdout, "echo")

        sessions = command("sessions")["sessions"]
        check(len(sessions) == 1 and sessions[0]["region"] == "py", "session recorded")
        check(sessions[0]["paths"][0]["relay"] == 1 and sessions[0]["stream0_packets_up"] == 1, "path counters")
        check(len(command("handshakes")["handshakes"]) == 1, "handshake recorded")
        check(len(command("raw-frames 1")["frames"]) == 1, "raw frames")
        check(command("mgmt-fault status=503 times=1")["ok"], "mgmt fault")
        ctl.close()

        proc.send_signal(signal.SIGTERM)
        check(proc.wait(timeout=10) == 0, "exit status 0 on SIGTERM")
        check(not os.path.exists(control), "control socket removed")
        log.seek(0)
        text = log.read()
        for needle in ("session up", "path up", "credentials sent", "path down", "stopping"):
            check(needle in text, "log line: " + needle)
        check("secret-token-1" not in text and open(key_file).read().strip() not in text, "no secret in the log")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
