#!/usr/bin/python3
"""Requests through the Tails host's Tor, to tell whether (and from when) Tor
carries traffic: SOCKS5 to Tor's SOCKS port with the host name (Tor resolves
it at the exit, as for velmo's socks5h requests), then GET /lab/peer from the
service's plain HTTP port, which answers "peer <address>" with the address
the request came from (the exit's). Run in the Tails host, as amnesia (whom
Tails' firewall lets reach the SOCKS port).

  tor-probe.py once [TIMEOUT]
      One request; prints "ok EXIT SECONDS" and exits 0, or "failed REASON"
      and exits 1. TIMEOUT defaults to 30 s.
  tor-probe.py wait DEADLINE
      One request after another (each up to 30 s, 1 s apart after a failure)
      until one succeeds; prints "Tor works after S s (N requests, exit
      EXIT)" and exits 0, or gives up after DEADLINE seconds and exits 1.
  tor-probe.py race DEADLINE [EVERY]
      Starts a request every EVERY seconds (default 0.2), each up to the
      deadline, at most 40 at a time, so that a request stuck on a dead
      circuit does not hide the moment Tor works again; once one succeeds,
      prints "first-success NS EXIT ATTEMPTS", NS being CLOCK_MONOTONIC in
      nanoseconds when its answer arrived, and exits 0; after DEADLINE
      seconds without one, prints "no-success ATTEMPTS LAST-REASON" and
      exits 1.
"""

import os
import socket
import struct
import sys
import threading
import time

from labenv import read_lab_env

# lab.env lies beside this script, here and where the Tails host installs it.
ENV = read_lab_env(os.path.join(os.path.dirname(os.path.abspath(__file__)), "lab.env"))
SOCKS = ("127.0.0.1", int(ENV["TOR_SOCKS_PORT"]))
HOST = ENV["SERVICE_NAME"]
PORT = int(ENV["SERVICE_HTTP_PORT"])


class Failed(Exception):
    pass


def receive(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise Failed("closed")
        data += chunk
    return data


SOCKS_REPLIES = {1: "general-failure", 2: "not-allowed", 3: "network-unreachable",
                 4: "host-unreachable", 5: "connection-refused", 6: "ttl-expired",
                 7: "command-not-supported", 8: "address-type-not-supported"}


def request(timeout):
    """One request; returns the exit's address as the service saw it."""
    deadline = time.monotonic() + timeout
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        try:
            sock.connect(SOCKS)
        except OSError as err:
            raise Failed(f"socks-port:{os.strerror(err.errno) if err.errno else err}") from err
        sock.sendall(b"\x05\x01\x00")
        if receive(sock, 2) != b"\x05\x00":
            raise Failed("socks-greeting")
        name = HOST.encode()
        sock.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", PORT))
        reply = receive(sock, 4)
        if reply[1] != 0:
            raise Failed("socks-" + SOCKS_REPLIES.get(reply[1], str(reply[1])))
        kind = reply[3]
        receive(sock, {1: 4, 4: 16}.get(kind, 0) or receive(sock, 1)[0])
        receive(sock, 2)
        sock.sendall(f"GET /lab/peer HTTP/1.0\r\nHost: {HOST}\r\n\r\n".encode())
        answer = b""
        while True:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    except socket.timeout as err:
        raise Failed("timeout") from err
    except OSError as err:
        raise Failed(os.strerror(err.errno) if err.errno else str(err)) from err
    finally:
        sock.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200") and not head.startswith(b"HTTP/1.1 200"):
        raise Failed("http:" + head.split(b"\r\n", 1)[0].decode(errors="replace"))
    text = body.decode(errors="replace").strip()
    if not text.startswith("peer "):
        raise Failed("body:" + text[:40])
    return text[len("peer "):]


def once(timeout):
    start = time.monotonic()
    try:
        exit_address = request(timeout)
    except Failed as err:
        print(f"failed {err}", flush=True)
        return 1
    print(f"ok {exit_address} {time.monotonic() - start:.3f}", flush=True)
    return 0


def wait(limit):
    start = time.monotonic()
    attempts = 0
    reason = "none"
    while time.monotonic() - start < limit:
        attempts += 1
        try:
            exit_address = request(min(30.0, max(1.0, limit - (time.monotonic() - start))))
        except Failed as err:
            reason = str(err)
            print(f"attempt {attempts}: failed {reason}", flush=True)
            time.sleep(1)
            continue
        print(f"Tor works after {time.monotonic() - start:.1f} s ({attempts} requests, "
              f"exit {exit_address})", flush=True)
        return 0
    print(f"Tor did not work within {limit} s ({attempts} requests, last: {reason})", flush=True)
    return 1


def race(limit, every):
    start = time.monotonic()
    done = threading.Event()
    lock = threading.Lock()
    state = {"attempts": 0, "reason": "none", "success": None, "running": 0}

    def attempt():
        try:
            exit_address = request(max(0.5, limit - (time.monotonic() - start)))
        except Failed as err:
            with lock:
                state["reason"] = str(err)
                state["running"] -= 1
            return
        arrived = time.monotonic_ns()
        with lock:
            state["running"] -= 1
            if state["success"] is None or arrived < state["success"][0]:
                state["success"] = (arrived, exit_address)
        done.set()

    while not done.is_set() and time.monotonic() - start < limit:
        with lock:
            room = state["running"] < 40
            if room:
                state["running"] += 1
                state["attempts"] += 1
        if room:
            threading.Thread(target=attempt, daemon=True).start()
        done.wait(every)
    with lock:
        if state["success"] is None:
            print(f"no-success {state['attempts']} {state['reason']}", flush=True)
            return 1
        arrived, exit_address = state["success"]
        print(f"first-success {arrived} {exit_address} {state['attempts']}", flush=True)
    return 0


def main(argv):
    if len(argv) in (2, 3) and argv[1] == "once":
        return once(float(argv[2]) if len(argv) == 3 else 30.0)
    if len(argv) == 3 and argv[1] == "wait":
        return wait(float(argv[2]))
    if len(argv) in (3, 4) and argv[1] == "race":
        return race(float(argv[2]), float(argv[3]) if len(argv) == 4 else 0.2)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
