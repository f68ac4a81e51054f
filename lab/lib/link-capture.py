#!/usr/bin/python3
"""Records the frames that arrive on one interface, for the lab's leak counts:
run in the router's namespace on its end of the Tails host's link
(eth-tails), it sees every frame the Tails host puts on its physical link,
whatever the Tails host's own firewall says (frames that the router itself
sends are left out).

usage: link-capture.py INTERFACE OUTPUT
    Prints "ready" once capturing, then writes one JSON line per frame to
    OUTPUT: "t" (the kernel's receive time stamp, CLOCK_REALTIME in ns),
    "type" (ipv4, ipv6, arp or the EtherType in hex), and for IP "proto"
    (tcp, udp, icmp, icmpv6 or the number), "src", "dst", "sport" and "dport"
    (TCP and UDP; "flags" for TCP), "length"; for an IPv4 fragment "id" and
    "fragment" (its offset in bytes; only offset 0 carries the ports). Ends on SIGTERM or SIGINT, writing a last line
    {"end": true, "frames": N, "drops": N}, drops being the frames the kernel
    could not hand over (a count is only sound when it is 0).
"""

import json
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_STATISTICS = 6
SO_TIMESTAMPNS = 35
PROTOCOLS = {1: "icmp", 6: "tcp", 17: "udp", 58: "icmpv6"}


class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop()


def describe(frame):
    record = {"length": len(frame)}
    if len(frame) < 14:
        record["type"] = "runt"
        return record
    ethertype = struct.unpack(">H", frame[12:14])[0]
    payload = frame[14:]
    if ethertype == 0x0806:
        record["type"] = "arp"
        if len(payload) >= 28:
            record["op"] = struct.unpack(">H", payload[6:8])[0]
            record["src"] = socket.inet_ntop(socket.AF_INET, payload[14:18])
            record["dst"] = socket.inet_ntop(socket.AF_INET, payload[24:28])
        return record
    if ethertype == 0x0800 and len(payload) >= 20:
        record["type"] = "ipv4"
        header = (payload[0] & 0x0F) * 4
        proto = payload[9]
        record["src"] = socket.inet_ntop(socket.AF_INET, payload[12:16])
        record["dst"] = socket.inet_ntop(socket.AF_INET, payload[16:20])
        transport = payload[header:]
        record["id"] = struct.unpack(">H", payload[4:6])[0]
        flags_offset = struct.unpack(">H", payload[6:8])[0]
        offset = (flags_offset & 0x1FFF) * 8
        if offset or flags_offset & 0x2000:
            record["fragment"] = offset
        if offset:
            record["proto"] = PROTOCOLS.get(proto, str(proto))
            return record
    elif ethertype == 0x86DD and len(payload) >= 40:
        record["type"] = "ipv6"
        proto = payload[6]
        record["src"] = socket.inet_ntop(socket.AF_INET6, payload[8:24])
        record["dst"] = socket.inet_ntop(socket.AF_INET6, payload[24:40])
        transport = payload[40:]
    else:
        record["type"] = f"0x{ethertype:04x}"
        return record
    record["proto"] = PROTOCOLS.get(proto, str(proto))
    if proto in (6, 17) and len(transport) >= 4:
        record["sport"], record["dport"] = struct.unpack(">HH", transport[:4])
        if proto == 6 and len(transport) >= 14:
            record["flags"] = "".join(name for bit, name in enumerate("FSRPAU")
                                      if transport[13] & (1 << bit))
    elif proto in (1, 58) and transport:
        record["icmp_type"] = transport[0]
    return record


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    interface, output = argv[1], argv[2]
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind((interface, ETH_P_ALL))
    # Counters from here on only.
    sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    frames = 0
    with open(output, "w", encoding="utf-8") as out:
        print("ready", flush=True)
        try:
            while True:
                data, ancillary, _, address = sock.recvmsg(65536, socket.CMSG_SPACE(16))
                if address[2] == PACKET_OUTGOING:
                    continue
                stamp = None
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = struct.unpack("qq", value[:16])
                        stamp = seconds * 1_000_000_000 + nanoseconds
                record = {"t": stamp}
                record.update(describe(data))
                out.write(json.dumps(record) + "\n")
                out.flush()
                frames += 1
        except Stop:
            pass
        _, drops = struct.unpack("II", sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        out.write(json.dumps({"end": True, "frames": frames, "drops": drops}) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
