#!/usr/bin/python3
"""Reachability probes for the lab's leak tests.

  probe.py serve ADDRESS PORT
      Answers every TCP connection and UDP datagram on ADDRESS:PORT with
      "peer <address>\\n", the address the probe came from, and prints one
      line per probe. Prints "ready" once listening.

  probe.py send tcp|udp|openvpn-udp ADDRESS PORT [--device DEV]
      Sends one probe, from the calling user, optionally forced out of the
      interface DEV (SO_BINDTODEVICE). "openvpn-udp" sends an OpenVPN client
      hard reset, which an OpenVPN server answers. Prints "reached [PEER]" and
      exits 0, or prints "blocked REASON" and exits 1.
"""

import errno
import os
import socket
import struct
import sys
import threading

TIMEOUT = 3.0


def serve(address, port):
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, port))
    tcp.listen(16)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, port))
    print("ready", flush=True)

    def answer_tcp():
        while True:
            conn, peer = tcp.accept()
            print(f"tcp {peer[0]}", flush=True)
            try:
                conn.sendall(f"peer {peer[0]}\n".encode())
            except OSError:
                pass
            conn.close()

    threading.Thread(target=answer_tcp, daemon=True).start()
    while True:
        _, peer = udp.recvfrom(2048)
        print(f"udp {peer[0]}", flush=True)
        udp.sendto(f"peer {peer[0]}\n".encode(), peer)


def reason(err):
    return errno.errorcode.get(err.errno, str(err.errno)) if err.errno else type(err).__name__


def send(kind, address, port, device):
    udp = kind != "tcp"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    if device:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    try:
        sock.connect((address, port))
        if kind == "openvpn-udp":
            # P_CONTROL_HARD_RESET_CLIENT_V2, key 0, a session id, no acks,
            # packet id 0.
            sock.send(bytes([7 << 3]) + os.urandom(8) + b"\x00" + struct.pack(">I", 0))
            reply = sock.recv(2048)
            if reply and reply[0] >> 3 == 8:
                return "reached"
            return "blocked unexpected-answer"
        if udp:
            sock.send(b"probe\n")
            data = sock.recv(256)
        else:
            # Connected: the far end was reached, whether it talks or not.
            try:
                data = sock.recv(256)
            except OSError:
                data = b""
    except socket.timeout:
        return "blocked timeout"
    except OSError as err:
        return f"blocked {reason(err)}"
    finally:
        sock.close()
    text = data.decode(errors="replace").strip()
    return "reached " + text[len("peer "):] if text.startswith("peer ") else "reached"


def main(argv):
    if len(argv) == 4 and argv[1] == "serve":
        serve(argv[2], int(argv[3]))
        return 0
    if len(argv) in (5, 7) and argv[1] == "send" and argv[2] in ("tcp", "udp", "openvpn-udp"):
        device = argv[6] if len(argv) == 7 and argv[5] == "--device" else None
        result = send(argv[2], argv[3], int(argv[4]), device)
        print(result, flush=True)
        return 0 if result.startswith("reached") else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
