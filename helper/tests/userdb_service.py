"""A stand-in user database service for the root tests and benchmarks: a Unix stream socket under
/run/systemd/userdb that systemd's name service module asks (varlink: each message a JSON object followed
by a NUL byte). It knows memberships only: GetMemberships answers with those that match the user and group
names it is given (every one without either), one message each; it knows no user or group record."""

import json
import os
import socket
import threading

USERDB_SOCKETS = "/run/systemd/userdb"
NO_RECORD = "io.systemd.UserDatabase.NoRecordFound"


class UserDatabaseService:
    def __init__(self, name="io.tavik.TestDirectory", memberships=()):
        self.name = name
        self.path = "%s/%s" % (USERDB_SOCKETS, name)
        self.memberships = list(memberships)  # (user name, group name); may change while it serves
        self.lock = threading.Lock()
        os.makedirs(USERDB_SOCKETS, exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(64)
        threading.Thread(target=self._serve, daemon=True).start()

    def set_memberships(self, memberships):
        with self.lock:
            self.memberships = list(memberships)

    def close(self):
        os.unlink(self.path)
        self.listener.close()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    def _connection(self, conn):
        pending = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                pending += chunk
                while b"\0" in pending:
                    message, pending = pending.split(b"\0", 1)
                    try:
                        conn.sendall(b"".join(json.dumps(reply).encode() + b"\0"
                                              for reply in self._answer(json.loads(message))))
                    except OSError:
                        return

    def _answer(self, call):
        method = call.get("method", "")
        parameters = call.get("parameters") or {}
        with self.lock:
            memberships = list(self.memberships)
        if parameters.get("service", self.name) != self.name:
            return [{"error": "io.systemd.UserDatabase.BadService", "parameters": {}}]
        if method == "io.systemd.UserDatabase.GetMemberships":
            found = [{"userName": user, "groupName": group} for user, group in memberships
                     if parameters.get("userName", user) == user and parameters.get("groupName", group) == group]
            if not found:
                return [{"error": NO_RECORD, "parameters": {}}]
            if not call.get("more"):
                found = found[:1]
            replies = [{"parameters": p, "continues": True} for p in found]
            del replies[-1]["continues"]
            return replies
        if method in ("io.systemd.UserDatabase.GetUserRecord", "io.systemd.UserDatabase.GetGroupRecord"):
            return [{"error": NO_RECORD, "parameters": {}}]
        return [{"error": "org.varlink.service.MethodNotFound", "parameters": {"method": method}}]
