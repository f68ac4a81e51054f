#!/usr/bin/python3
"""The lab scenarios: the real velmo through a pseudo-terminal in the lab's
Tails host, against real OpenVPN servers, real ferm and real sudo.

usage (in the lab's controller): scenarios.py NAME
Every scenario ends by checking that no account password was left anywhere
in the Tails host.
"""

import os
import sys
import time
import traceback

from lablib import (ACCOUNTS, AUTHENTICATING, ENV, FAILED, MENU, MENU_CONNECTED, NOT_RESTORED,
                    PROMPT, REFUSED, RESTORE_OUTPUT, STALE_AT_QUIT, STALE_AT_START, TAILS_FS,
                    TAILS_PID, TOR, TUNNEL_DOWN, TUNNEL_ENDED, TUNNEL_UP_AGAIN, LinkCapture,
                    ScenarioFailure, ServiceLog, TorRace, Velmo, VpnServer, check, connected,
                    eventually, expect_blocked, expect_firewall_restored, expect_no_passphrase_left,
                    expect_reached, live_ferm_conf, loaded_rules, operation, original_ferm_conf,
                    preparing, reset_refused, rules_at_start, server_list, tails, tails_processes,
                    tor_daemons, tor_works, tunnel_address)

VPN = ENV["VPN_ADDRESS"]
SERVICE = ENV["SERVICE_ADDRESS"]
PROBE_PORT = int(ENV["PROBE_PORT"])
UDP_PORT = int(ENV["VPN_UDP_PORT"])
TCP_PORT = int(ENV["VPN_TCP_PORT"])
LAB_SERVERS = ACCOUNTS["labuser"]["servers"]
# What the root commands print when there is nothing to end or to move back.
NO_OPENVPN = "openvpn: no process found\n"
NO_BACKUP = "mv: cannot stat '/tmp/ferm.conf.back': No such file or directory\n"


def in_network(address, network):
    """Whether `address` lies in the lab's /27 tunnel network `network`."""
    last = int(address.rsplit(".", 1)[1])
    base = int(network.rsplit(".", 1)[1])
    return address.rsplit(".", 1)[0] == network.rsplit(".", 1)[0] and base < last < base + 31


def log_in(velmo, username, password=None):
    """Connect with nobody remembered, up to the server list."""
    velmo.step("1", "1\n\nUsername: ", until="Username: ")
    velmo.step(username, f"{username}\nPassword: ", until="Password: ")
    velmo.step(password or ACCOUNTS[username]["password"], AUTHENTICATING
               + "[+] Authentication successful.\n" + server_list(ACCOUNTS[username]["servers"]))


def connect_udp(velmo, username):
    log_in(velmo, username)
    velmo.step("1", preparing(1) + connected("Lab UDP"))


def expect_tunnel(network, server_address):
    """tun0 is up in `network`, and the VPN server's tunnel address answers
    through it (from debian-tor, the one user whose traffic may use it)."""
    address = tunnel_address()
    check(address is not None, "tun0 is not up in the Tails host")
    check(in_network(address, network), f"tun0 has {address}, outside {network}/27")
    expect_reached("debian-tor", "tcp", server_address, PROBE_PORT, peer=address)
    return address


def openvpn_clients():
    return tails_processes("openvpn")


def wrong_then_right_password():
    """A refused password sends the user back to the menu; the right one, full
    of shell and URL special characters, brings a real tunnel up."""
    velmo = Velmo()
    velmo.step("1", "1\n\nUsername: ", until="Username: ")
    velmo.step("Alice", "Alice\nPassword: ", until="Password: ")
    velmo.step("not the password", AUTHENTICATING + REFUSED + MENU)
    check(not openvpn_clients(), "OpenVPN runs after a refused login")
    # The next Connect asks for the credentials again.
    log_in(velmo, "Alice")
    velmo.step("1", preparing(1) + connected("Lab UDP"))
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    check(len(openvpn_clients()) == 1, f"one OpenVPN expected, found {openvpn_clients()}")
    velmo.finish("4", "4\n" + RESTORE_OUTPUT)


def leak_test():
    """Before connecting root cannot reach the VPN server; once connected, Tor's
    traffic leaves only through tun0, root reaches only the chosen server's
    address, protocol and port, and amnesia reaches nothing directly."""
    velmo = Velmo()
    # Before connecting: debian-tor goes out directly; root reaches nothing.
    expect_reached("debian-tor", "tcp", SERVICE, PROBE_PORT, peer=ENV["TAILS_ADDRESS"])
    expect_blocked("root", "openvpn-udp", VPN, UDP_PORT)
    expect_blocked("root", "tcp", VPN, TCP_PORT)
    expect_blocked("root", "tcp", VPN, PROBE_PORT)
    expect_blocked("root", "udp", VPN, PROBE_PORT)

    connect_udp(velmo, "labuser")
    tunnel = expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    # Tor's user: through the tunnel (the service sees the VPN server's NAT
    # address), never out of the physical interface.
    expect_reached("debian-tor", "tcp", SERVICE, PROBE_PORT, peer=VPN)
    expect_blocked("debian-tor", "tcp", SERVICE, PROBE_PORT, device="eth0")
    expect_blocked("debian-tor", "tcp", VPN, PROBE_PORT, device="eth0")
    # root: the chosen server's address, protocol and port, and nothing else.
    expect_reached("root", "openvpn-udp", VPN, UDP_PORT, device="eth0")
    expect_blocked("root", "tcp", VPN, TCP_PORT, device="eth0")
    expect_blocked("root", "tcp", VPN, PROBE_PORT, device="eth0")
    expect_blocked("root", "udp", VPN, PROBE_PORT, device="eth0")
    expect_blocked("root", "tcp", SERVICE, PROBE_PORT, device="eth0")
    expect_blocked("root", "tcp", SERVICE, PROBE_PORT)
    expect_blocked("root", "udp", SERVICE, PROBE_PORT)
    # amnesia: nothing directly, neither through the tunnel nor around it.
    expect_blocked("amnesia", "tcp", SERVICE, PROBE_PORT)
    expect_blocked("amnesia", "udp", SERVICE, PROBE_PORT)
    expect_blocked("amnesia", "tcp", SERVICE, PROBE_PORT, device="eth0")
    expect_blocked("amnesia", "openvpn-udp", VPN, UDP_PORT, device="eth0")
    expect_blocked("amnesia", "tcp", VPN, TCP_PORT, device="eth0")
    expect_blocked("amnesia", "tcp", ENV["VPN_UDP_SERVER_ADDRESS"], PROBE_PORT)
    check(tunnel_address() == tunnel, "the tunnel changed during the leak test")
    velmo.finish("4", "4\n" + RESTORE_OUTPUT)


def switch_servers():
    """A Connect while connected ends the old OpenVPN, brings the new tunnel up,
    and its API calls reach the service through the old tunnel."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    [(old_pid, _)] = openvpn_clients()
    log = ServiceLog()
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("2", preparing(2) + "[+] Disconnecting from current VPN server.\n"
               + connected("Lab TCP"))
    calls = log.since_mark()
    check([operation(c) for c in calls] == ["getuserkeys", "serversdetail"],
          f"expected getuserkeys and serversdetail only, the service saw {calls}")
    for call in calls:
        check(call["peer"] == VPN, f"{operation(call)} came from {call['peer']}, not through "
              f"the tunnel ({VPN})")
    check(eventually(lambda: len(openvpn_clients()) == 1),
          f"one OpenVPN should be left running: {openvpn_clients()}")
    check(openvpn_clients()[0][0] != old_pid, f"the old OpenVPN ({old_pid}) is still running")
    expect_tunnel(ENV["VPN_TCP_NETWORK"], ENV["VPN_TCP_SERVER_ADDRESS"])
    # Now root reaches the TCP server, and the UDP one no more.
    expect_reached("root", "tcp", VPN, TCP_PORT, device="eth0")
    expect_blocked("root", "openvpn-udp", VPN, UDP_PORT, device="eth0")
    velmo.finish("4", "4\n" + RESTORE_OUTPUT)


def disconnect_and_quit():
    """Disconnect, and Quit while connected, end OpenVPN and put Tails' own
    firewall back exactly."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    check(live_ferm_conf() != original_ferm_conf(), "the rewrite is not in force while connected")
    check(loaded_rules() != rules_at_start(), "the loaded rules did not change while connected")
    velmo.step("2", "2\n" + RESTORE_OUTPUT + MENU)
    check(eventually(lambda: not openvpn_clients()),
          f"OpenVPN still runs after Disconnect: {openvpn_clients()}")
    check(tunnel_address() is None, "tun0 is still up after Disconnect")
    expect_firewall_restored()
    # Once more over TCP, ended by Quit this time.
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("2", preparing(2) + connected("Lab TCP"))
    expect_tunnel(ENV["VPN_TCP_NETWORK"], ENV["VPN_TCP_SERVER_ADDRESS"])
    velmo.finish("4", "4\n" + RESTORE_OUTPUT)
    check(eventually(lambda: not openvpn_clients()),
          f"OpenVPN still runs after Quit: {openvpn_clients()}")
    expect_firewall_restored()


def server_never_completes():
    """A server at a wrong port never completes: OpenVPN retries until the
    monitor's 80-line budget is used up, then option 3 restores the firewall."""
    velmo = Velmo()
    log_in(velmo, "nowhere")
    velmo.step("1", preparing(1) + "\r[+] Connecting to Lab Nowhere VPN server\n<dots 80>\n"
               "[-] Something went wrong.\n" + MENU)
    check(tunnel_address() is None, "tun0 is up although the server never completed")
    # The failed start ends the OpenVPN it started: none goes on retrying as root.
    check(eventually(lambda: not openvpn_clients()),
          "OpenVPN is still running after the failed start")
    check(live_ferm_conf() != original_ferm_conf(),
          "the rewrite should still be in force after the failed start")
    expect_reached("root", "openvpn-udp", VPN, int(ENV["VPN_FOREIGN_PORT"]), device="eth0")
    velmo.step("3", "3\n" + RESTORE_OUTPUT + MENU)
    expect_firewall_restored()
    # The restored firewall holds root back from that server again.
    expect_blocked("root", "openvpn-udp", VPN, int(ENV["VPN_FOREIGN_PORT"]), device="eth0")
    velmo.finish("4", "4\n")


def openvpn_missing():
    """With OpenVPN missing, Connect updates APT, installs OpenVPN inside the
    launch chain and brings the tunnel up."""
    tails("/usr/local/sbin/lab-hide-openvpn")
    check(tails("sh", "-c", "test -e /usr/sbin/openvpn || echo missing").strip() == "missing",
          "the lab could not hide /usr/sbin/openvpn")
    velmo = Velmo()
    log_in(velmo, "labuser")
    velmo.step("1", preparing(1) + "[-] OpenVPN is not installed.\n"
               "[+] OpenVPN will be installed using apt... this will take a while\n\n"
               "Hit:1 http://deb.debian.org/debian bookworm InRelease\n"
               "Reading package lists...\nBuilding dependency tree...\n"
               "Reading state information...\nAll packages are up to date.\n"
               + connected("Lab UDP"))
    with open(os.path.join(TAILS_FS, "mnt", "velmo-lab", "apt.log"), encoding="utf-8") as f:
        calls = f.read().splitlines()
    check(calls[:2] == ["root: apt update", "root: apt-get -qq install openvpn"],
          f"expected apt update, then apt-get install, as root: {calls}")
    check(len(calls) == 3 and calls[2].startswith(
        "  called by: bash -c apt-get -qq install openvpn 2> /dev/null && mv -f /tmp/ferm.conf "
        "/etc/ferm/ferm.conf && /etc/init.d/ferm restart && openvpn --config /tmp/config.ovpn "
        "--askpass "), f"apt-get install should run first in the launch chain: {calls}")
    check(tails("sh", "-c", "test -x /usr/sbin/openvpn && echo installed").strip() == "installed",
          "/usr/sbin/openvpn was not installed")
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    velmo.finish("4", "4\n" + RESTORE_OUTPUT)


def refused_account():
    """A server that refuses the account at connect time (OpenVPN ends well,
    without the tunnel) is a failed attempt; Quit and the next start say that
    Tor is cut off, and option 3 puts the firewall back."""
    velmo = Velmo()
    log_in(velmo, "expired")
    velmo.step("1", preparing(1) + "\r[+] Connecting to Lab UDP VPN server\n<dots>\n"
               + FAILED[1:] + MENU)
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs after the refusal")
    check(tunnel_address() is None, "tun0 is up although the server refused the account")
    check(live_ferm_conf() != original_ferm_conf(), "the rewrite should be in force")
    expect_blocked("debian-tor", "tcp", SERVICE, PROBE_PORT)
    velmo.finish("4", "4\n" + STALE_AT_QUIT)
    velmo = Velmo(notice=STALE_AT_START)
    velmo.step("3", "3\n" + RESTORE_OUTPUT + MENU)
    expect_firewall_restored()
    expect_reached("debian-tor", "tcp", SERVICE, PROBE_PORT, peer=ENV["TAILS_ADDRESS"])
    velmo.finish("4", "4\n")


def tunnel_lost():
    """The VPN server goes away and comes back, then the client's OpenVPN is
    ended: velmo tells each at the menu, and the menu and option 2 still work."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    server = VpnServer("udp")
    server.stop()
    velmo.expect(TUNNEL_DOWN + PROMPT)
    expect_blocked("debian-tor", "tcp", SERVICE, PROBE_PORT, device="eth0")
    server.start()
    velmo.expect(TUNNEL_UP_AGAIN + PROMPT)
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    tails("killall", "openvpn")
    velmo.expect(TUNNEL_ENDED + PROMPT)
    check(tunnel_address() is None, "tun0 is still up after OpenVPN ended")
    # velmo still counts itself connected, so that 2 puts the firewall back.
    velmo.step("2", "2\n" + NO_OPENVPN + RESTORE_OUTPUT + MENU)
    expect_firewall_restored()
    velmo.finish("4", "4\n")


def reset_without_backup():
    """A reset that finds velmo's copy gone says that Tails' firewall is not
    back; one that finds a link there refuses to move it."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    rewrite = live_ferm_conf()
    tails("rm", "/tmp/ferm.conf.back", user="amnesia")
    velmo.step("3", "3\n" + NO_BACKUP + RESTORE_OUTPUT + NOT_RESTORED + MENU_CONNECTED)
    check(live_ferm_conf() == rewrite, "the live configuration changed")
    tails("ln", "-s", "/etc/passwd", "/tmp/ferm.conf.back", user="amnesia")
    velmo.step("3", "3\n" + reset_refused("a symbolic link") + MENU_CONNECTED)
    check(live_ferm_conf() == rewrite, "the live configuration changed")
    tails("rm", "/tmp/ferm.conf.back", user="amnesia")
    velmo.finish("4", "4\n" + NO_BACKUP + RESTORE_OUTPUT + NOT_RESTORED)
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs after Quit")


def interrupted_connect():
    """Ctrl+C while velmo stops Tor before the launch, then while OpenVPN
    tries a server that never answers: velmo ends by the signal, and Tor,
    stopped for the launch, runs again each time. After the second the
    rewrite is in force: the next start says that Tor is cut off, and option 3
    puts the firewall back."""
    velmo = Velmo()
    check(tor_works(), "Tor does not work in the Tails host before Connect")
    before = tor_daemons()
    log_in(velmo, "nowhere")
    # The init script takes a second or more to stop Tor; the launch starts after it.
    velmo.step("1", preparing(1).rstrip("\n"), until="[+] Configuring firewall.")
    velmo.interrupt(before="\n\n")
    after = tor_daemons()
    check(after and after != before,
          f"Tor should run again, restarted, after Ctrl+C during its stop: {before} then {after}")
    check(live_ferm_conf() == original_ferm_conf(), "the rewrite is in force without a launch")
    check(tor_works(), "Tor does not work after Ctrl+C during its stop")

    velmo = Velmo()
    log_in(velmo, "nowhere")
    velmo.step("1", preparing(1) + "\r[+] Connecting to Lab Nowhere VPN server\n...",
               until="...")
    velmo.interrupt(before=r"\.*")
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs after Ctrl+C")
    check(tor_daemons(), "Tor is not running after Ctrl+C during the launch")
    check(live_ferm_conf() != original_ferm_conf(), "the rewrite should be in force")
    velmo = Velmo(notice=STALE_AT_START)
    velmo.step("3", "3\n" + RESTORE_OUTPUT + MENU)
    expect_firewall_restored()
    check(tor_works(), "Tor does not work after option 3")
    velmo.finish("4", "4\n")


def connect_and_leave():
    """Brings a tunnel up and leaves velmo and OpenVPN running, for
    leftovers.py: the lab's end must take them along. Prints the lab's
    namespaces for it to look for afterwards."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    check(len(openvpn_clients()) == 1, "OpenVPN should be running")
    check(tails_processes("velmo"), "velmo should be running")
    namespaces = {os.readlink("/proc/self/ns/pid"), os.readlink("/proc/self/ns/net"),
                  os.readlink(f"/proc/{TAILS_PID}/ns/pid"), os.readlink(f"/proc/{TAILS_PID}/ns/mnt")}
    for name in os.listdir("/run/netns"):
        namespaces.add(f"net:[{os.stat(os.path.join('/run/netns', name)).st_ino}]")
    print("\nLAB-NAMESPACES " + " ".join(sorted(namespaces)))


# How soon Tor must carry traffic again after Connect and after Disconnect.
TOR_BACK_GOAL_S = 5.0
# How long a connected stretch of the real-Tor scenario goes on using Tor.
TUNNEL_USE_S = 5.0


class TorTimeline:
    """What a real-Tor scenario did and when (time.time_ns(), the capture's
    clock), and the Tor-back figures it measured."""

    def __init__(self):
        self.events = []
        self.figures = []

    def mark(self, what, server=None):
        self.events.append((what, server, time.time_ns()))

    def when(self, what, server=None, nth=1):
        found = [t for w, s, t in self.events if w == what and (server is None or s == server)]
        return found[nth - 1]

    def figure(self, name, seconds, exit_address):
        self.figures.append((name, seconds))
        print(f"\nFIGURE {name}: {seconds:.2f} s (through the exit {exit_address})", flush=True)


def connect_timed(velmo, timeline, choice, server, before):
    """Chooses server number `choice`, expecting `before` and then the
    connected text; from the moment "[+] Connected to SERVER VPN server."
    shows, requests through the Tails host's Tor race to tell when Tor
    carries traffic again."""
    marker = f"[+] Connected to {server} VPN server."
    expected = before + connected(server)
    head = expected[:expected.index(marker) + len(marker)]
    timeline.mark("choice", server)
    velmo.step(str(choice), head, until=marker)
    t0 = time.monotonic()
    timeline.mark("connected", server)
    race = TorRace()
    velmo.expect(expected[len(head):])
    timeline.figure(f"Tor back after Connect ({server})", race.seconds_since(t0),
                    race.exit_address)
    # Use Tor for a while through the tunnel, so that the count covers more
    # than the first seconds.
    deadline = time.monotonic() + TUNNEL_USE_S
    while time.monotonic() < deadline:
        check(tor_works(), f"Tor stopped working through the tunnel to {server}")


def disconnect_timed(velmo, timeline):
    """Disconnect; from the return to the menu on, requests race to tell when
    Tor carries traffic again."""
    timeline.mark("disconnect")
    velmo.step("2", "2\n" + RESTORE_OUTPUT + MENU)
    t0 = time.monotonic()
    race = TorRace()
    timeline.figure("Tor back after Disconnect", race.seconds_since(t0), race.exit_address)


def openvpn_frame(frame, allowed):
    """Whether `frame` is OpenVPN's traffic from the Tails host to the VPN
    server's address with a protocol and port in `allowed` ({(proto, port)}),
    or a later fragment of such a datagram (`allowed` then also holds the
    first fragments' IP ids, as ("id", proto, id), once seen)."""
    if frame["type"] != "ipv4" or frame.get("src") != ENV["TAILS_ADDRESS"] or frame.get("dst") != VPN:
        return False
    if frame.get("fragment"):
        return ("id", frame.get("proto"), frame.get("id")) in allowed
    if (frame.get("proto"), frame.get("dport")) not in allowed:
        return False
    if "fragment" in frame:
        allowed.add(("id", frame.get("proto"), frame.get("id")))
    return True


def leaks(frames, start, end, allowed):
    """The frames from the Tails host within [start, end) that are neither
    OpenVPN's traffic to the chosen server (`allowed`: {(proto, port)}) nor
    ARP; and the number of ARP frames."""
    found, arp = [], 0
    allowed = set(allowed)
    for frame in frames:
        if start <= frame["t"] < end:
            if frame["type"] == "arp":
                arp += 1
            elif not openvpn_frame(frame, allowed):
                found.append(frame)
    return found, arp


def flow_history(frames, frame):
    """When the leaked frame's TCP or UDP flow was first seen on the link."""
    key = (frame.get("src"), frame.get("sport"), frame.get("dst"), frame.get("dport"))
    for other in frames:
        if (other.get("src"), other.get("sport"), other.get("dst"), other.get("dport")) == key:
            return other["t"]
    return None


def first_frame(frames, after, allowed):
    for frame in frames:
        if frame["t"] >= after and openvpn_frame(frame, allowed):
            return frame["t"]
    raise ScenarioFailure(f"no OpenVPN frame {allowed} to {VPN} after {after}")


def tor_through_the_tunnel():
    """With Debian's Tor daemon: Connect, use Tor, Disconnect, use Tor, Connect
    again, switch from Lab UDP to Lab TCP while connected, use Tor, Disconnect.
    Tor must carry traffic again within TOR_BACK_GOAL_S seconds after each
    Connect and each Disconnect. While connected (from each Connected marker
    to the Disconnect, the switch included), nothing may leave the Tails host
    on its physical link, as seen at the router's end of it, but OpenVPN's
    traffic to the chosen server's address, protocol and port (and ARP, left
    out): IPv4 and IPv6 alike. That includes the switch, when "killall openvpn"
    takes the old tunnel's routes away: by then nothing that Tor opened before
    the tunnel may be left to resend on the physical link."""
    check(TOR == "real", "this scenario needs the real Tor daemon (lab/lab --tor real)")
    capture = LinkCapture()
    timeline = TorTimeline()
    try:
        velmo = Velmo()
        check(tor_works(), "Tor does not work in the Tails host before Connect")
        log_in(velmo, "labuser")
        connect_timed(velmo, timeline, 1, "Lab UDP", preparing(1))
        expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
        disconnect_timed(velmo, timeline)
        expect_firewall_restored()
        velmo.step("1", "1\n" + server_list(LAB_SERVERS))
        connect_timed(velmo, timeline, 1, "Lab UDP", preparing(1))
        velmo.step("1", "1\n" + server_list(LAB_SERVERS))
        connect_timed(velmo, timeline, 2, "Lab TCP",
                      preparing(2) + "[+] Disconnecting from current VPN server.\n")
        expect_tunnel(ENV["VPN_TCP_NETWORK"], ENV["VPN_TCP_SERVER_ADDRESS"])
        disconnect_timed(velmo, timeline)
        velmo.finish("4", "4\n")
        expect_firewall_restored()
    finally:
        records = capture.stop()
    frames = sorted((r for r in records if r.get("t") is not None), key=lambda r: r["t"])

    udp, tcp = {("udp", UDP_PORT)}, {("tcp", TCP_PORT)}
    when = timeline.when
    first_udp = [first_frame(frames, when("choice", "Lab UDP", n), udp) for n in (1, 2)]
    # While connected (from each Connected marker to the Disconnect), with
    # what may pass meanwhile; the switch from its server choice to the new
    # tunnel's marker, when the old tunnel carries until "killall openvpn"
    # and the new one from its start.
    connected_periods = [
        ("Lab UDP, first Connect", when("connected", "Lab UDP", 1), when("disconnect", nth=1), udp),
        ("Lab UDP, second Connect", when("connected", "Lab UDP", 2), when("choice", "Lab TCP"), udp),
        ("the switch to Lab TCP", when("choice", "Lab TCP"), when("connected", "Lab TCP"), udp | tcp),
        ("Lab TCP", when("connected", "Lab TCP"), when("disconnect", nth=2), tcp),
    ]
    # Before each marker, from the tunnel's first OpenVPN packet (the launch
    # chain starts OpenVPN only once ferm has loaded the rewrite): told, not
    # counted, for velmo says nothing of a tunnel yet.
    before_markers = [
        (f"Lab UDP, Connect {n}, first OpenVPN packet to the marker", first_udp[n - 1],
         when("connected", "Lab UDP", n), udp) for n in (1, 2)]

    def describe(name, frame):
        since = flow_history(frames, frame)
        seen = "" if since is None else f"; its flow was first seen {(frame['t'] - since) / 1e9:.2f} s before"
        events = ", ".join(f"{what}{' ' + server if server else ''} {(frame['t'] - t) / 1e9:+.2f} s"
                           for what, server, t in timeline.events)
        return f"{name}: {frame}{seen}; after: {events}"

    total, problems, before = 0, [], []
    for name, begin, end, allowed in connected_periods:
        found, arp = leaks(frames, begin, end, allowed)
        total += len(found)
        print(f"\nLEAKS {name}: {len(found)} frames in {(end - begin) / 1e9:.1f} s; "
              f"{arp} ARP frames left out", flush=True)
        problems += [describe(name, f) for f in found[:10]]
    for name, begin, end, allowed in before_markers:
        found, arp = leaks(frames, begin, end, allowed)
        print(f"\nBEFORE THE MARKER {name}: {len(found)} frames in {(end - begin) / 1e9:.1f} s "
              f"(not counted); {arp} ARP frames", flush=True)
        before += [describe(name, f) for f in found[:5]]
    kinds = {}
    for frame in frames:
        kinds[frame["type"]] = kinds.get(frame["type"], 0) + 1
    print(f"\nLEAKS total: {total} frames while connected; captured on the link in all: "
          + ", ".join(f"{count} {kind}" for kind, count in sorted(kinds.items())), flush=True)
    for line in before:
        print("  " + line)
    late = [f"{name}: {seconds:.2f} s" for name, seconds in timeline.figures
            if seconds > TOR_BACK_GOAL_S]
    check(total == 0, "frames left the Tails host outside the tunnel:\n  " + "\n  ".join(problems))
    check(not late, f"Tor carried traffic again later than {TOR_BACK_GOAL_S} s: {'; '.join(late)}")


SCENARIOS = {
    "wrong_then_right_password": wrong_then_right_password,
    "leak_test": leak_test,
    "switch_servers": switch_servers,
    "disconnect_and_quit": disconnect_and_quit,
    "server_never_completes": server_never_completes,
    "openvpn_missing": openvpn_missing,
    "refused_account": refused_account,
    "tunnel_lost": tunnel_lost,
    "reset_without_backup": reset_without_backup,
    "interrupted_connect": interrupted_connect,
    "connect_and_leave": connect_and_leave,
    "tor_through_the_tunnel": tor_through_the_tunnel,
}


def main(argv):
    if len(argv) != 2 or argv[1] not in SCENARIOS:
        sys.stderr.write(f"usage: scenarios.py {{{'|'.join(SCENARIOS)}}}\n")
        return 2
    try:
        SCENARIOS[argv[1]]()
        expect_no_passphrase_left()
    except Exception:  # noqa: BLE001 - every failure is reported the same way
        sys.stdout.write("\n")
        traceback.print_exc()
        print(f"FAIL: {argv[1]}")
        return 1
    print(f"\nPASS: {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
