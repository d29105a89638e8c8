#!/usr/bin/python3
"""A scripted HTTP/1.1 server standing in for the management API in the command-line tests.

    api_server.py --script FILE --log FILE [--cert PEM --key PEM]

The script maps a request path to a list of answers, used in turn (the last one repeats):
    {"/v2/session/init": [{"status": 201, "body_b64": "e30=", "head_delay": 0, "body_stall": null}]}
"body_stall": [n, seconds] sends the head announcing the whole body, then n bytes, then waits.
A path not in the script gets 404. Every request is appended to the log file as one JSON line
(method, path, version, headers, body), and the server prints "PORT <n>" once it listens on 127.0.0.1.
"""

import argparse
import base64
import http.server
import json
import ssl
import sys
import threading
import time

REASONS = {200: "OK", 201: "Created", 204: "No Content", 404: "Not Found", 500: "Internal Server Error",
           503: "Service Unavailable"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    with open(args.script) as f:
        script = json.load(f)
    counters = {}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            with lock:
                with open(args.log, "a") as log:
                    log.write(json.dumps({"method": self.command, "path": self.path, "version": self.request_version,
                                          "headers": [[k, v] for k, v in self.headers.items()],
                                          "body": body}) + "\n")
                answers = script.get(self.path)
                i = counters.get(self.path, 0)
                counters[self.path] = i + 1
            if not answers:
                answer = {"status": 404, "body_b64": base64.b64encode(b"no such path").decode()}
            else:
                answer = answers[min(i, len(answers) - 1)]
            time.sleep(answer.get("head_delay", 0))
            payload = base64.b64decode(answer.get("body_b64", ""))
            status = answer["status"]
            self.send_response_only(status, REASONS.get(status, "Whatever"))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            stall = answer.get("body_stall")
            if stall:
                self.wfile.write(payload[: stall[0]])
                self.wfile.flush()
                time.sleep(stall[1])
            self.wfile.write(payload)
            self.wfile.flush()
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
