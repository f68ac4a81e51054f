#!/usr/bin/env python3
"""HTTPS stand-in for the VPN service's API, for velmo's tests and lab.

It answers GET /v1/<api key>/query/<operation>/... for the three operations
velmo uses (checksession, getuserkeys, serversdetail) from an accounts file:

{
  "accounts": {
    "alice": {
      "password": "secret",
      "cookie_id": "c00k1e",              (optional)
      "keys": "/path/to/bundle.zip",      (optional; a relative path is taken
                                           relative to the accounts file;
                                           $VARIABLES are expanded, so that
                                           "$SANDBOX_DIR/x.zip" names a file
                                           that a test writes while the
                                           service runs)
      "servers": {"Alpha": {"address": "203.0.113.7", "port": "1194",
                            "proto": "udp"}, ...},
      "answers": {                         (optional raw answers per operation,
        "checksession": {                  which replace the normal ones)
          "status": 500, "body": "...", "body_base64": "...",
          "json": {...}, "content_type": "...", "gzip": true,
          "redirect": "http://api.velmo.test/elsewhere",
          "delay": 0.0,
          "repeat": 3,                     (the body that many times over)
          "content_length": false          (no Content-Length: the body ends
        }                                   where the connection does)
      }
    }
  }
}

In "redirect", "{path}" stands for the raw path of the request. A request
whose path begins with /redirected/ is answered as the rest of its path would
be, without the account's raw answers: so "redirect":
"http://api.velmo.test/redirected{path}" sends the client through one redirect
(here to plain HTTP) to the operation's normal answer, while
"https://api.velmo.test{path}" redirects for ever.

Every request is appended to the request log as one JSON line with the raw
path, the peer address and port, the User-Agent and whether its TLS session
was resumed, so that tests can check what reached the service and how.

Outside the API, GET /lab/peer answers "peer <address>" with the address the
request came from: the lab asks it through Tor to tell that Tor works.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

OPERATIONS = {
    "checksession": ["checksession", "username", None, "password", None],
    "getuserkeys": ["getuserkeys", "dapp", "true", "username", None, "password", None],
    "serversdetail": ["serversdetail", "username", None, "password", None],
}


def envelope(status, **members):
    data = {"status": status}
    data.update(members)
    return {"data": data}


class Service:
    def __init__(self, accounts_path, api_key, log_path):
        self.accounts_path = accounts_path
        self.api_key = api_key
        self.log_path = log_path
        self.lock = threading.Lock()

    def accounts(self):
        # Read afresh for every request, so that a test can change answers
        # while the service runs.
        with open(self.accounts_path, encoding="utf-8") as f:
            return json.load(f)["accounts"]

    def log(self, record):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def parse(self, raw_path):
        """Returns (operation, username, password) or None."""
        path = raw_path.split("?", 1)[0]
        segments = path.split("/")
        if len(segments) < 5 or segments[0] != "" or segments[1] != "v1":
            return None
        if segments[2] != self.api_key or segments[3] != "query":
            return "bad-key"
        rest = segments[4:]
        if not rest or not rest[-1].endswith(".json"):
            return None
        rest[-1] = rest[-1][: -len(".json")]
        shape = OPERATIONS.get(rest[0])
        if shape is None or len(rest) != len(shape):
            return None
        values = []
        for want, got in zip(shape, rest):
            if want is None:
                values.append(urllib.parse.unquote(got, errors="strict"))
            elif want != got:
                return None
        return rest[0], values[0], values[1]

    def answer(self, raw_path, raw_answers=True):
        """Returns (status, headers, body bytes)."""
        parsed = self.parse(raw_path)
        if parsed is None:
            return 404, {"Content-Type": "text/html"}, b"<html><body>Not found</body></html>"
        if parsed == "bad-key":
            return 403, {"Content-Type": "application/json"}, json.dumps(
                envelope("0", message="invalid api key")).encode()
        operation, username, password = parsed
        account = self.accounts().get(username)
        if raw_answers and account is not None and operation in account.get("answers", {}):
            return self.raw_answer(account["answers"][operation], raw_path)
        if account is None or account.get("password") != password:
            return 200, {"Content-Type": "application/json"}, json.dumps(
                envelope("0", message="wrong credentials")).encode()
        if operation == "checksession":
            body = envelope("1", cookie_id=account.get("cookie_id", "c" + username))
            return 200, {"Content-Type": "application/json"}, json.dumps(body).encode()
        if operation == "getuserkeys":
            keys = account.get("keys")
            if keys is None:
                return 200, {"Content-Type": "application/json"}, json.dumps(
                    envelope("0", message="no keys")).encode()
            keys = os.path.expandvars(keys)
            if not os.path.isabs(keys):
                keys = os.path.join(os.path.dirname(self.accounts_path), keys)
            with open(keys, "rb") as f:
                return 200, {"Content-Type": "application/zip"}, f.read()
        data = {"status": "1"}
        data.update(account.get("servers", {}))
        return 200, {"Content-Type": "application/json"}, json.dumps({"data": data}).encode()

    @staticmethod
    def raw_answer(canned, raw_path):
        if canned.get("delay"):
            time.sleep(float(canned["delay"]))
        headers = {"Content-Type": canned.get("content_type", "application/json")}
        if "json" in canned:
            body = json.dumps(canned["json"]).encode()
        elif "body_base64" in canned:
            body = base64.b64decode(canned["body_base64"])
        else:
            body = canned.get("body", "").encode()
        body *= int(canned.get("repeat", 1))
        if canned.get("content_length", True) is False:
            headers["Content-Length"] = None
        status = canned.get("status", 200)
        if "redirect" in canned:
            headers["Location"] = canned["redirect"].replace("{path}", raw_path)
            status = canned.get("status", 302)
        if canned.get("gzip"):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        return status, headers, body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None
    redirect_answers = None

    def do_GET(self):
        self.service.log({
            "path": self.path,
            "peer": self.client_address[0],
            "peer_port": self.client_address[1],
            "tls_resumed": getattr(self.connection, "session_reused", None),
            "user_agent": self.headers.get("User-Agent"),
            "accept_encoding": self.headers.get("Accept-Encoding"),
            "host": self.headers.get("Host"),
        })
        if self.path == "/lab/peer":
            # Not the API: the lab asks this through Tor to tell that Tor
            # works, and learns which address the request came from.
            status, headers, body = 200, {"Content-Type": "text/plain"}, \
                f"peer {self.client_address[0]}\n".encode()
        elif self.path.startswith("/redirected/"):
            # The target of a redirect answers with the original query's answer.
            status, headers, body = self.service.answer(self.path[len("/redirected"):],
                                                         raw_answers=False)
        else:
            status, headers, body = self.service.answer(self.path)
        # A Content-Length of None: none is sent, and the body ends where the
        # connection does.
        length = headers.pop("Content-Length", str(len(body)))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", length)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--plain-port", type=int, default=0,
                        help="also serve plain HTTP here (for redirects to http)")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--accounts", required=True)
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--log", default="")
    args = parser.parse_args()

    Handler.service = Service(os.path.abspath(args.accounts), args.api_key, args.log)
    servers = []
    tls = Server((args.bind, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    servers.append(tls)
    if args.plain_port:
        servers.append(Server((args.bind, args.plain_port), Handler))
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("velmo service stub listening", flush=True)
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
