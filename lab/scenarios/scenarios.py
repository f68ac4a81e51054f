#!/usr/bin/python3
"""The lab scenarios: the real velmo through a pseudo-terminal in the lab's
Tails host, against real OpenVPN servers, real ferm and real sudo, which asks
for the administration password at every root action (the steps answer, and
count the questions).

usage (in the lab's controller): scenarios.py NAME
After the actions that can change it, a scenario checks that the live
firewall configuration is root's and either Tails' own or velmo's rewrite of
it, and that no hostile @hook ran as root. Every scenario ends by checking
that no account password was left anywhere in the Tails host, and that no
root hook ran.
"""

import os
import sys
import time
import traceback
import zipfile

from lablib import (ACCOUNTS, ADMIN_PASSWORD, AUTHENTICATING, BACKUP_CHANGED_AT_RESTORE,
                    CONNECT_BACKUP_CHANGED, CONNECT_BACKUP_UNPROVEN, CTRL_C, CTRL_Z,
                    ENV, FAILED, FERM_CHANGED, GENERAL_FAILURE, LAB_DIR, LIB, MENU,
                    MENU_CONNECTED, NOT_RESTORED, NOTHING_DONE, PROMPT, REFUSED,
                    TOR_HELD_BY_A_DEAD_TUNNEL,
                    RESET_BACKUP_CHANGED, RESET_BACKUP_UNPROVEN, RESTORE_OUTPUT, ROOT_HOOK_MARKER,
                    SOME_DOTS, STALE_AT_QUIT, STALE_AT_START, SUDO, SUDO_INTERRUPTED, SUDO_REFUSED,
                    SUDO_THREE_WRONG, TAILS_FS, TAILS_OWN, TAILS_PID, TOR, TUNNEL_DOWN,
                    TUNNEL_ENDED, TUNNEL_UP_AGAIN, JobShell, LinkCapture, ScenarioFailure,
                    ServiceLog, Swapper, TorRace, Velmo, VpnServer, check, connected, connecting,
                    eventually, expect_blocked, expect_firewall_restored, expect_no_passphrase_left,
                    expect_no_root_hook, expect_reached, expect_sound, loaded_rules,
                    not_resolved, operation, preparing, reset_refused, rewrite, rules_at_start,
                    server_list, tails, tails_processes, tor_daemons, tor_works, tunnel_address)

VPN = ENV["VPN_ADDRESS"]
SERVICE = ENV["SERVICE_ADDRESS"]
PROBE_PORT = int(ENV["PROBE_PORT"])
UDP_PORT = int(ENV["VPN_UDP_PORT"])
TCP_PORT = int(ENV["VPN_TCP_PORT"])
FOREIGN_PORT = int(ENV["VPN_FOREIGN_PORT"])
LAB_SERVERS = ACCOUNTS["labuser"]["servers"]
# The live firewall while connected to each server (velmo's rewrite).
UDP = rewrite(VPN, "udp", UDP_PORT)
TCP = rewrite(VPN, "tcp", TCP_PORT)
NOWHERE = rewrite(VPN, "udp", FOREIGN_PORT)
# What the root commands print when there is no OpenVPN to end.
NO_OPENVPN = "openvpn: no process found\n"
SWITCHING = "[+] Disconnecting from current VPN server.\n"


def connecting_line(name):
    """The launch's first line, before its question."""
    return f"\r[+] Connecting to {name} VPN server\n"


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
    velmo.step("1", preparing(1) + connected("Lab UDP"), questions=1)
    expect_sound(UDP)


def disconnect(velmo, before=""):
    """Option 2: one question, the restore's output, the menu; Tails' own
    firewall back, root's."""
    velmo.step("2", "2\n" + SUDO + before + RESTORE_OUTPUT + MENU, questions=1)
    check(eventually(lambda: not openvpn_clients()),
          f"OpenVPN still runs after Disconnect: {openvpn_clients()}")
    expect_firewall_restored()
    expect_sound(TAILS_OWN)


def quit_connected(velmo, before="", after=""):
    """Option 4 while connected: one question, the restore's output, the end."""
    velmo.finish("4", "4\n" + SUDO + before + RESTORE_OUTPUT + after, questions=1)
    check(eventually(lambda: not openvpn_clients()),
          f"OpenVPN still runs after Quit: {openvpn_clients()}")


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
    velmo.step("not the password", AUTHENTICATING + REFUSED + MENU, questions=0)
    check(not openvpn_clients(), "OpenVPN runs after a refused login")
    expect_sound(TAILS_OWN)
    # The next Connect asks for the credentials again.
    log_in(velmo, "Alice")
    velmo.step("1", preparing(1) + connected("Lab UDP"), questions=1)
    expect_sound(UDP)
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    check(len(openvpn_clients()) == 1, f"one OpenVPN expected, found {openvpn_clients()}")
    quit_connected(velmo)
    expect_sound(TAILS_OWN)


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
    quit_connected(velmo)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)


def switch_servers():
    """A Connect while connected ends the old OpenVPN, brings the new tunnel up,
    and its API calls reach the service through the old tunnel."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    [(old_pid, _)] = openvpn_clients()
    log = ServiceLog()
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("2", preparing(2) + SWITCHING + connected("Lab TCP"), questions=1)
    expect_sound(TCP)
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
    quit_connected(velmo)
    expect_sound(TAILS_OWN)


def disconnect_and_quit():
    """Disconnect, and Quit while connected, end OpenVPN and put Tails' own
    firewall back exactly, owned by root; one question each."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    check(loaded_rules() != rules_at_start(), "the loaded rules did not change while connected")
    disconnect(velmo)
    check(tunnel_address() is None, "tun0 is still up after Disconnect")
    # Once more over TCP, ended by Quit this time.
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("2", preparing(2) + connected("Lab TCP"), questions=1)
    expect_sound(TCP)
    expect_tunnel(ENV["VPN_TCP_NETWORK"], ENV["VPN_TCP_SERVER_ADDRESS"])
    quit_connected(velmo)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)


def server_never_completes():
    """A server at a wrong port never completes: OpenVPN retries until the
    monitor's 80-line budget is used up, then option 3 restores the firewall."""
    velmo = Velmo()
    log_in(velmo, "nowhere")
    velmo.step("1", preparing(1) + connecting("Lab Nowhere") + "<dots 80>\n"
               "[-] Something went wrong.\n" + MENU, questions=1)
    check(tunnel_address() is None, "tun0 is up although the server never completed")
    # The failed start ends the OpenVPN it started: none goes on retrying as root.
    check(eventually(lambda: not openvpn_clients()),
          "OpenVPN is still running after the failed start")
    # The rewrite stays in force after the failed start.
    expect_sound(NOWHERE)
    expect_reached("root", "openvpn-udp", VPN, FOREIGN_PORT, device="eth0")
    velmo.step("3", "3\n" + SUDO + RESTORE_OUTPUT + MENU, questions=1)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)
    # The restored firewall holds root back from that server again.
    expect_blocked("root", "openvpn-udp", VPN, FOREIGN_PORT, device="eth0")
    velmo.finish("4", "4\n", questions=0)


def openvpn_missing():
    """With OpenVPN missing, Connect updates APT, installs OpenVPN inside the
    launch chain and brings the tunnel up."""
    tails("/usr/local/sbin/lab-hide-openvpn")
    check(tails("sh", "-c", "test -e /usr/sbin/openvpn || echo missing").strip() == "missing",
          "the lab could not hide /usr/sbin/openvpn")
    velmo = Velmo()
    log_in(velmo, "labuser")
    # Two questions: apt update, then the launch.
    velmo.step("1", preparing(1) + "[-] OpenVPN is not installed.\n"
               "[+] OpenVPN will be installed using apt... this will take a while\n\n"
               + SUDO + "Hit:1 http://deb.debian.org/debian bookworm InRelease\n"
               "Reading package lists...\nBuilding dependency tree...\n"
               "Reading state information...\nAll packages are up to date.\n"
               + connected("Lab UDP"), questions=2)
    expect_sound(UDP)
    with open(os.path.join(TAILS_FS, "mnt", "velmo-lab", "apt.log"), encoding="utf-8") as f:
        calls = f.read().splitlines()
    check(calls[:2] == ["root: apt update", "root: apt-get -qq install openvpn"],
          f"expected apt update, then apt-get install, as root: {calls}")
    # apt-get's caller is the launch's root script, which installs OpenVPN
    # before it starts it.
    check(len(calls) == 3 and calls[2].startswith("  called by: "),
          f"apt-get install should tell its caller: {calls}")
    install = calls[2].find("apt-get -qq install openvpn 2> /dev/null && ")
    launch = calls[2].find("openvpn --config /tmp/config.ovpn --askpass ")
    check(0 <= install < launch, f"apt-get install should run first in the launch's script: {calls}")
    check(tails("sh", "-c", "test -x /usr/sbin/openvpn && echo installed").strip() == "installed",
          "/usr/sbin/openvpn was not installed")
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    quit_connected(velmo)
    expect_sound(TAILS_OWN)


def refused_account():
    """A server that refuses the account at connect time (OpenVPN ends well,
    without the tunnel) is a failed attempt; Quit and the next start say that
    Tor is cut off, and option 3 puts the firewall back."""
    velmo = Velmo()
    log_in(velmo, "expired")
    velmo.step("1", preparing(1) + connecting("Lab UDP") + "<dots>\n" + FAILED[1:] + MENU,
               questions=1)
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs after the refusal")
    check(tunnel_address() is None, "tun0 is up although the server refused the account")
    expect_sound(UDP)
    expect_blocked("debian-tor", "tcp", SERVICE, PROBE_PORT)
    velmo.finish("4", "4\n" + STALE_AT_QUIT, questions=0)
    velmo = Velmo(notice=STALE_AT_START)
    velmo.step("3", "3\n" + SUDO + RESTORE_OUTPUT + MENU, questions=1)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)
    expect_reached("debian-tor", "tcp", SERVICE, PROBE_PORT, peer=ENV["TAILS_ADDRESS"])
    velmo.finish("4", "4\n", questions=0)


def tunnel_lost():
    """The VPN server goes away and comes back, then the client's OpenVPN is
    ended: velmo tells each at the menu, and the menu and option 2 still work."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    server = VpnServer("udp")
    server.stop()
    velmo.expect(TUNNEL_DOWN + PROMPT, questions=0)
    expect_blocked("debian-tor", "tcp", SERVICE, PROBE_PORT, device="eth0")
    server.start()
    velmo.expect(TUNNEL_UP_AGAIN + PROMPT, questions=0)
    expect_sound(UDP)
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    tails("killall", "openvpn")
    velmo.expect(TUNNEL_ENDED + PROMPT, questions=0)
    check(tunnel_address() is None, "tun0 is still up after OpenVPN ended")
    expect_sound(UDP)
    # velmo still counts itself connected, so that 2 puts the firewall back.
    disconnect(velmo, before=NO_OPENVPN)
    velmo.finish("4", "4\n", questions=0)


def reset_without_backup():
    """A reset that finds velmo's copy gone says that Tails' firewall is not
    back; one that finds a link there refuses to move it."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    tails("rm", "/tmp/ferm.conf.back", user="amnesia")
    # Nothing to move: the restarts alone, and the news that Tails' file is not back.
    velmo.step("3", "3\n" + SUDO + RESTORE_OUTPUT + NOT_RESTORED + MENU_CONNECTED, questions=1)
    expect_sound(UDP)
    tails("ln", "-s", "/etc/passwd", "/tmp/ferm.conf.back", user="amnesia")
    velmo.step("3", "3\n" + reset_refused("a symbolic link") + MENU_CONNECTED, questions=0)
    expect_sound(UDP)
    tails("rm", "/tmp/ferm.conf.back", user="amnesia")
    quit_connected(velmo, after=NOT_RESTORED)
    expect_sound(UDP)


def interrupted_connect():
    """Ctrl+C at the Connect's question: sudo runs nothing, velmo says so and
    goes on, and Tor is left as it was. Then Ctrl+C while the launch's root
    command runs (during the dots of a server that never answers): velmo
    ends by the signal, OpenVPN is gone, and Tor, which the root command
    stopped for the launch, runs again, restarted by root. The rewrite is in
    force then: the next start says that Tor is cut off, and option 3 puts
    the firewall back."""
    velmo = Velmo()
    check(tor_works(), "Tor does not work in the Tails host before Connect")
    before = tor_daemons()
    log_in(velmo, "nowhere")
    velmo.step("1", preparing(1) + connecting_line("Lab Nowhere") + SUDO_INTERRUPTED
               + NOTHING_DONE + MENU, answers=[CTRL_C], questions=1)
    check(not openvpn_clients(), "OpenVPN runs although sudo ran nothing")
    check(tor_daemons() == before, f"Tor was touched: {before} then {tor_daemons()}")
    expect_sound(TAILS_OWN)
    check(loaded_rules() == rules_at_start(), "the loaded rules changed although sudo ran nothing")
    check(tor_works(), "Tor does not work after Ctrl+C at the question")

    velmo.step("1", "1\n" + server_list(ACCOUNTS["nowhere"]["servers"]))
    velmo.step("1", preparing(1) + connecting("Lab Nowhere") + "...", until="...", questions=1)
    velmo.interrupt(before=r"\.*")
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs after Ctrl+C")
    check(eventually(lambda: tor_daemons() and tor_daemons() != before, 30),
          f"Tor should run again, restarted, after Ctrl+C during the launch: {before} then "
          f"{tor_daemons()}")
    # Tor runs, but is held to a tunnel that is not there.
    expect_sound(NOWHERE)
    expect_blocked("debian-tor", "tcp", SERVICE, PROBE_PORT)
    velmo = Velmo(notice=STALE_AT_START)
    velmo.step("3", "3\n" + SUDO + RESTORE_OUTPUT + MENU, questions=1)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)
    check(tor_works(), "Tor does not work after option 3")
    velmo.finish("4", "4\n", questions=0)


def process_state(pid):
    """The state letter of process `pid` ("T" stopped), "" once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return ""
    return stat[stat.rindex(")") + 2]


def stopped_job():
    """What the shell says when Ctrl+Z has stopped velmo, up to its prompt."""
    return "\n[1]+  Stopped                 velmo\n" + JobShell.PROMPT


def suspended_connect():
    """Ctrl+Z during a Connect, in a Tails terminal's interactive shell. At
    sudo's question: velmo and sudo stop as one job and the shell has the
    terminal back; after fg, sudo gives up as it does when the shell runs it
    ("a password is required"), velmo says that nothing was done, and Tor and
    the firewall are as they were. During the dots (the UDP server away, so
    that the launch waits): the whole launch stops, root's side included, and
    the shell has the terminal back; after fg the launch goes on and connects
    once the server is back."""
    shell = JobShell()
    shell.start_velmo()
    check(tor_works(), "Tor does not work in the Tails host before Connect")
    before = tor_daemons()
    log_in(shell, "Alice")
    shell.step("1", preparing(1) + connecting_line("Lab UDP") + SUDO + stopped_job(),
               until=JobShell.PROMPT, answers=[CTRL_Z], questions=1)
    check(not openvpn_clients(), "OpenVPN runs although sudo ran nothing")
    check(tor_daemons() == before, f"Tor was touched: {before} then {tor_daemons()}")
    shell.step("fg", "fg\nvelmo\nsudo: a password is required\n" + NOTHING_DONE + MENU,
               questions=0)
    check(not openvpn_clients(), "OpenVPN runs although sudo ran nothing")
    check(tor_daemons() == before, f"Tor was touched: {before} then {tor_daemons()}")
    expect_sound(TAILS_OWN)
    check(loaded_rules() == rules_at_start(), "the loaded rules changed although sudo ran nothing")

    server = VpnServer("udp")
    server.stop()
    shell.step("1", "1\n" + server_list(ACCOUNTS["Alice"]["servers"]))
    shell.step("1", preparing(1) + connecting("Lab UDP") + "...", until="...", questions=1)
    check(eventually(openvpn_clients), "OpenVPN did not start")
    shell.child.sendcontrol("z")
    # Lines that root had written before the stop may still come after the
    # terminal's echo of ^Z.
    shell.expect(SOME_DOTS + "^Z" + SOME_DOTS + stopped_job(), until=JobShell.PROMPT,
                 questions=0)
    launch = [pid for pid, _ in openvpn_clients()] + [pid for pid, _ in tails_processes("mawk")]
    check(eventually(lambda: all(process_state(pid) == "T" for pid in launch)),
          f"root's side of the launch should be stopped: {[process_state(p) for p in launch]}")
    server.start()
    time.sleep(2)
    check(all(process_state(pid) == "T" for pid in launch),
          "root's side of the launch went on while velmo was stopped")
    shell.step("fg", "fg\nvelmo\n" + connected("Lab UDP")[len(connecting("Lab UDP")):],
               questions=0)
    expect_sound(UDP)
    check(tor_works(), "Tor does not work through the tunnel after fg")
    disconnect(shell)
    check(tor_works(), "Tor does not work after Disconnect")
    shell.step("4", "4\n" + JobShell.PROMPT, until=JobShell.PROMPT, questions=0)
    check(shell.last_status() == 0, "velmo did not end well")
    check(shell.questions == 3, f"sudo asked {shell.questions} questions, expected 3")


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
    velmo.step(str(choice), head, until=marker, questions=1)
    t0 = time.monotonic()
    timeline.mark("connected", server)
    race = TorRace()
    velmo.expect(expected[len(head):], questions=0)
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
    velmo.step("2", "2\n" + SUDO + RESTORE_OUTPUT + MENU, questions=1)
    t0 = time.monotonic()
    race = TorRace()
    timeline.figure("Tor back after Disconnect", race.seconds_since(t0), race.exit_address)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)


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
    tor_through_the_tunnel_timeline()


def tor_through_the_tunnel_timeline():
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
        expect_sound(UDP)
        expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
        disconnect_timed(velmo, timeline)
        velmo.step("1", "1\n" + server_list(LAB_SERVERS))
        connect_timed(velmo, timeline, 1, "Lab UDP", preparing(1))
        expect_sound(UDP)
        velmo.step("1", "1\n" + server_list(LAB_SERVERS))
        connect_timed(velmo, timeline, 2, "Lab TCP", preparing(2) + SWITCHING)
        expect_sound(TCP)
        expect_tunnel(ENV["VPN_TCP_NETWORK"], ENV["VPN_TCP_SERVER_ADDRESS"])
        disconnect_timed(velmo, timeline)
        velmo.finish("4", "4\n", questions=0)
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
    return timeline


# The attacks and refusals around velmo's root actions.

def tails_tmp():
    """The names in the Tails host's /tmp."""
    return set(os.listdir(os.path.join(TAILS_FS, "tmp")))


def write_as_amnesia(path, content):
    """Writes `content` to `path` in the Tails host as amnesia."""
    tails("python3", "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])", path, content,
          user="amnesia")


def swap_in_as_amnesia(path, content):
    """Renames a file of amnesia's holding `content` over `path` in the Tails
    host, as an attacker running as the desktop user would."""
    tails("python3", "-c", "import os, sys\n"
          "new = sys.argv[1] + '.swap'\n"
          "open(new, 'w').write(sys.argv[2])\n"
          "os.rename(new, sys.argv[1])", path, content, user="amnesia")


def hostile_content():
    sys.path.insert(0, LIB)
    from hostile_ferm import hostile_ferm  # noqa: E402 - the lab's own helper
    return hostile_ferm(ENV)


def hostile_bundle():
    """A key bundle that also holds ferm.conf.back, ferm.conf and config.ovpn
    (each a ferm configuration whose @hook would leave a marker as root) is
    refused whole: velmo ends with the general failure, writes nothing, and
    no root hook runs. First, as a control, root loads one of those files by
    hand: the marker appears, so its absence later means something."""
    with zipfile.ZipFile(os.path.join(LAB_DIR, "bundles", "hostile.zip")) as z:
        names = z.namelist()
        planted = ACCOUNTS["hostile"]["bundle_extras"]
        check(all(name in names for name in planted),
              f"the hostile bundle lacks some of {list(planted)}: {names}")
        control = z.read("ferm.conf")
    check(f'@hook pre "touch {ROOT_HOOK_MARKER}";'.encode() in control,
          "the hostile entries have no @hook")
    # The control, in a file only root can reach.
    path = os.path.join(TAILS_FS, "run", "velmo-lab-control.conf")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(control)
    tails("/usr/sbin/ferm", "/run/velmo-lab-control.conf")
    check(tails("sh", "-c", f"test -e {ROOT_HOOK_MARKER} && echo present || true").strip()
          == "present", "the control: root loaded the hostile file, and its hook left no marker")
    tails("rm", ROOT_HOOK_MARKER, "/run/velmo-lab-control.conf")
    tails("/etc/init.d/ferm", "restart")
    check(loaded_rules() == rules_at_start(), "the control: Tails' rules are not back")
    expect_sound(TAILS_OWN)

    before = tails_tmp()
    velmo = Velmo()
    velmo.step("1", "1\n\nUsername: ", until="Username: ")
    velmo.step("hostile", "hostile\nPassword: ", until="Password: ")
    velmo.finish(ACCOUNTS["hostile"]["password"], AUTHENTICATING
                 + "[+] Authentication successful.\n\n[*] Getting servers...\n\n"
                 + GENERAL_FAILURE, questions=0)
    expect_no_root_hook()
    check(tails_tmp() == before, f"velmo wrote to /tmp: {sorted(tails_tmp() - before)}")
    check(not any(name in tails_tmp() for name in names),
          f"the bundle's names are in /tmp: {sorted(tails_tmp())}")
    expect_sound(TAILS_OWN)
    check(loaded_rules() == rules_at_start(), "the loaded rules changed")
    check(not openvpn_clients(), "OpenVPN runs")


def connect_once_the_hostile_backup_is_gone(velmo, whose):
    """The hostile /tmp/ferm.conf.back (`whose`) is still there, untouched by
    velmo; once amnesia removes it, a Connect makes velmo's own backup and
    brings the tunnel up."""
    with open(os.path.join(TAILS_FS, "tmp", "ferm.conf.back"), encoding="utf-8") as f:
        check(f.read() == hostile_content(), f"/tmp/ferm.conf.back is no longer {whose}")
    tails("rm", "/tmp/ferm.conf.back", user="amnesia")
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("1", preparing(1) + connected("Lab UDP"), questions=1)
    expect_sound(UDP)
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])


def swapped_files():
    """A process of amnesia renames a hostile ferm configuration over each new
    /tmp/ferm.conf and /tmp/ferm.conf.back as soon as it appears
    (lib/swapper.py). Root checks what it installs against what velmo wrote,
    and velmo checks its backup before it asks: no hostile file is ever
    loaded, and the live firewall stays Tails' own or velmo's rewrite of it,
    owned by root."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    swapper = Swapper()

    def after_swaps(name, since):
        """An answer to sudo given once the swapper has replaced `name` (a
        file velmo wrote just before it asked), so that root surely finds
        the swapped file."""
        def answer():
            check(eventually(lambda: name in swapper.names(since), 10),
                  f"the swapper did not replace {name}: {swapper.swaps}")
            return ADMIN_PASSWORD
        return answer

    try:
        # Switch: the backup predates the swapper; the new /tmp/ferm.conf is
        # swapped, and root refuses it. The old tunnel is gone.
        velmo.step("1", "1\n" + server_list(LAB_SERVERS))
        velmo.step("2", preparing(2) + SWITCHING + connecting("Lab TCP") + SOME_DOTS + FAILED
                   + FERM_CHANGED + MENU_CONNECTED, answers=[after_swaps("ferm.conf", 0)],
                   questions=1)
        check(swapper.names() == ["ferm.conf"], f"swapped: {swapper.swaps}")
        check(eventually(lambda: not openvpn_clients()),
              f"the old OpenVPN still runs: {openvpn_clients()}")
        check(tunnel_address() is None, "tun0 is still up")
        expect_sound(UDP)

        # Disconnect: the backup is velmo's own, from before the swapper.
        disconnect(velmo, before=NO_OPENVPN)

        # Connect again: both new files are swapped; root refuses the rewrite.
        since = len(swapper.swaps)
        velmo.step("1", "1\n" + server_list(LAB_SERVERS))
        velmo.step("1", preparing(1) + connecting("Lab UDP") + SOME_DOTS + FAILED + FERM_CHANGED
                   + MENU, answers=[after_swaps("ferm.conf", since)], questions=1)
        check(sorted(swapper.names(since)) == ["ferm.conf", "ferm.conf.back"],
              f"both new files should have been swapped: {swapper.swaps[since:]}")
        check(not openvpn_clients(), f"OpenVPN runs: {openvpn_clients()}")
        expect_sound(TAILS_OWN)
        check(loaded_rules() == rules_at_start(), "the loaded rules are not Tails' own")

        # Reset: velmo sees that its backup was changed, and asks nothing.
        velmo.step("3", "3\n" + RESET_BACKUP_CHANGED + MENU, questions=0)
        expect_sound(TAILS_OWN)
    finally:
        total = swapper.stop()
    print(f"\nSWAPPED {total} files: {swapper.swaps}", flush=True)
    check(total == 3, f"the swapper should have replaced 3 files, it replaced {total}")

    connect_once_the_hostile_backup_is_gone(velmo, "the swapper's file")
    expect_reached("debian-tor", "tcp", SERVICE, PROBE_PORT, peer=VPN)
    disconnect(velmo)
    velmo.finish("4", "4\n", questions=0)


def planted_backup():
    """A /tmp/ferm.conf.back that amnesia planted before velmo started (a
    hostile ferm configuration) is neither installed by a reset nor used by
    a Connect, and nothing is asked; once it is gone, velmo makes its own."""
    write_as_amnesia("/tmp/ferm.conf.back", hostile_content())
    velmo = Velmo()
    velmo.step("3", "3\n" + RESET_BACKUP_UNPROVEN + MENU, questions=0)
    expect_sound(TAILS_OWN)
    log_in(velmo, "labuser")
    velmo.step("1", preparing(1) + CONNECT_BACKUP_UNPROVEN + MENU, questions=0)
    expect_sound(TAILS_OWN)
    check(not openvpn_clients(), "OpenVPN runs")
    check(loaded_rules() == rules_at_start(), "the loaded rules changed")
    connect_once_the_hostile_backup_is_gone(velmo, "the planted file")
    disconnect(velmo)
    velmo.finish("4", "4\n", questions=0)


def swapped_backup():
    """amnesia renames a hostile file over velmo's backup while velmo is
    connected: a switch of servers sees it changed, says so and asks nothing,
    and the tunnel stays. With velmo's bytes back in place, the swap comes
    again between velmo's look at the backup and root's copy of it (while
    sudo asks for the password at Disconnect): root's check refuses it,
    OpenVPN ends, and velmo says that Tails' firewall is not back. A reset
    then sees the backup changed and asks nothing."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    [(pid, _)] = openvpn_clients()
    with open(os.path.join(TAILS_FS, "tmp", "ferm.conf.back"), encoding="utf-8") as f:
        own = f.read()
    swap_in_as_amnesia("/tmp/ferm.conf.back", hostile_content())
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("2", preparing(2) + CONNECT_BACKUP_CHANGED + MENU_CONNECTED, questions=0)
    check([p for p, _ in openvpn_clients()] == [pid], f"OpenVPN changed: {openvpn_clients()}")
    expect_sound(UDP)
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])

    swap_in_as_amnesia("/tmp/ferm.conf.back", own)

    def swap_then_answer():
        swap_in_as_amnesia("/tmp/ferm.conf.back", hostile_content())
        return ADMIN_PASSWORD

    velmo.step("2", "2\n" + SUDO + RESTORE_OUTPUT + BACKUP_CHANGED_AT_RESTORE + NOT_RESTORED + MENU,
               answers=[swap_then_answer], questions=1)
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs after Disconnect")
    expect_sound(UDP)
    velmo.step("3", "3\n" + RESET_BACKUP_CHANGED + MENU, questions=0)
    expect_sound(UDP)
    velmo.finish("4", "4\n" + STALE_AT_QUIT, questions=0)
    expect_sound(UDP)

def refused_password():
    """sudo refuses (three wrong passwords, or Ctrl+C at its question) at
    Connect and at Disconnect: velmo says that nothing was done, and nothing
    was: no OpenVPN and Tails' firewall before, the tunnel still up after."""
    velmo = Velmo()
    tor_before = tor_daemons()
    log_in(velmo, "labuser")

    def nothing_changed():
        check(not openvpn_clients(), f"OpenVPN runs: {openvpn_clients()}")
        expect_sound(TAILS_OWN)
        check(loaded_rules() == rules_at_start(), "the loaded rules changed")
        check(tor_daemons() == tor_before, f"Tor was touched: {tor_before} then {tor_daemons()}")
        check(tor_works(), "Tor does not work")

    velmo.step("1", preparing(1) + connecting_line("Lab UDP") + SUDO_REFUSED + NOTHING_DONE + MENU,
               answers=SUDO_THREE_WRONG, questions=3)
    nothing_changed()
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("1", preparing(1) + connecting_line("Lab UDP") + SUDO_INTERRUPTED + NOTHING_DONE
               + MENU, answers=[CTRL_C], questions=1)
    nothing_changed()

    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("1", preparing(1) + connected("Lab UDP"), questions=1)
    expect_sound(UDP)
    tunnel = expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    [(pid, _)] = openvpn_clients()

    def still_connected():
        check([p for p, _ in openvpn_clients()] == [pid], f"OpenVPN changed: {openvpn_clients()}")
        check(expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"]) == tunnel,
              "the tunnel changed")
        expect_sound(UDP)
        check(tor_works(), "Tor does not work through the tunnel")

    velmo.step("2", "2\n" + SUDO_REFUSED + NOTHING_DONE + MENU_CONNECTED,
               answers=SUDO_THREE_WRONG, questions=3)
    still_connected()
    velmo.step("2", "2\n" + SUDO_INTERRUPTED + NOTHING_DONE + MENU_CONNECTED, answers=[CTRL_C],
               questions=1)
    still_connected()
    disconnect(velmo)
    velmo.finish("4", "4\n", questions=0)


def connect_after_tunnel_ended():
    """After "OpenVPN has ended", Tor is held to the tunnel that is gone and
    reaches nothing, so the service could not be reached: a Connect
    disconnects first (one question, Tails' firewall back, Tor restarted),
    then lists the servers and brings a new tunnel up (a second question),
    without a "Disconnecting" line or an OpenVPN to end. The same after
    option 3 with one question: velmo still counts itself connected there,
    and Tor reaches the service."""
    velmo = Velmo()
    connect_udp(velmo, "labuser")
    [(old_pid, _)] = openvpn_clients()
    tails("killall", "openvpn")
    velmo.expect(TUNNEL_ENDED + PROMPT, questions=0)
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs")
    expect_sound(UDP)
    velmo.step("1", "1\n" + TOR_HELD_BY_A_DEAD_TUNNEL + SUDO + "openvpn: no process found\n"
               + RESTORE_OUTPUT + server_list(LAB_SERVERS), questions=1)
    expect_sound(TAILS_OWN)
    velmo.step("1", preparing(1) + connected("Lab UDP"), questions=1)
    expect_sound(UDP)
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    [(second_pid, _)] = openvpn_clients()
    check(second_pid != old_pid, f"a new OpenVPN expected: {openvpn_clients()}")
    check(tor_works(), "Tor does not work through the new tunnel")

    tails("killall", "openvpn")
    velmo.expect(TUNNEL_ENDED + PROMPT, questions=0)
    check(eventually(lambda: not openvpn_clients()), "OpenVPN still runs")
    velmo.step("3", "3\n" + SUDO + RESTORE_OUTPUT + MENU_CONNECTED, questions=1)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)
    check(tor_works(), "Tor does not work once Tails' firewall is back")
    velmo.step("1", "1\n" + server_list(LAB_SERVERS))
    velmo.step("1", preparing(1) + connected("Lab UDP"), questions=1)
    expect_sound(UDP)
    expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    check(len(openvpn_clients()) == 1 and openvpn_clients()[0][0] != second_pid,
          f"one new OpenVPN expected: {openvpn_clients()}")
    quit_connected(velmo)
    expect_firewall_restored()
    expect_sound(TAILS_OWN)


def host_name_server():
    """A server given by host name: velmo resolves it through Tor (the lab's
    exit knows vpn.velmo.test) and uses the address in the profile and in the
    firewall rule; Tor works through the tunnel. A name that Tor cannot
    resolve changes nothing and asks nothing."""
    check(TOR == "real", "this scenario needs the real Tor daemon (lab/lab --tor real)")
    servers = ACCOUNTS["byname"]["servers"]
    velmo = Velmo()
    check(tor_works(), "Tor does not work in the Tails host before Connect")
    log_in(velmo, "byname")
    velmo.step("1", preparing(1) + connected("Lab by name"), questions=1)
    with open(os.path.join(TAILS_FS, "tmp", "config.ovpn"), encoding="utf-8") as f:
        profile = f.read().splitlines()
    check(f"remote {VPN} {UDP_PORT}" in profile,
          f"the profile should name the server as remote {VPN} {UDP_PORT}: {profile}")
    check(not any(ENV["VPN_NAME"] in line for line in profile),
          "the profile names the server's host name")
    expect_sound(UDP)
    tunnel = expect_tunnel(ENV["VPN_UDP_NETWORK"], ENV["VPN_UDP_SERVER_ADDRESS"])
    expect_reached("debian-tor", "tcp", SERVICE, PROBE_PORT, peer=VPN)
    check(tor_works(), "Tor does not work through the tunnel")
    [(pid, _)] = openvpn_clients()

    # Tor answers a name that its exit cannot resolve with "host unreachable".
    velmo.step("1", "1\n" + server_list(servers))
    velmo.step("3", "3\n" + not_resolved(ENV["UNKNOWN_NAME"], "host unreachable")
               + MENU_CONNECTED, questions=0)
    check([p for p, _ in openvpn_clients()] == [pid], f"OpenVPN changed: {openvpn_clients()}")
    check(tunnel_address() == tunnel, "the tunnel changed")
    expect_sound(UDP)
    check(tor_works(), "Tor does not work through the tunnel")
    disconnect(velmo)
    velmo.finish("4", "4\n", questions=0)


def tor_after_tunnel_returns():
    """With Debian's Tor daemon: the UDP server goes away for 12 s (the
    servers push a short keepalive, so the client notices within seconds)
    and comes back. From "[+] The VPN tunnel is up again." Tor must carry
    traffic again within TOR_BACK_GOAL_S seconds; root restarts it then, and
    it must carry traffic within TOR_BACK_GOAL_S seconds of the new daemon's
    start too. Nothing may leave the Tails host outside the tunnel
    while it is up, before the server went away and after it came back."""
    check(TOR == "real", "this scenario needs the real Tor daemon (lab/lab --tor real)")
    capture = LinkCapture()
    timeline = TorTimeline()
    server = VpnServer("udp")
    try:
        velmo = Velmo()
        check(tor_works(), "Tor does not work in the Tails host before Connect")
        log_in(velmo, "labuser")
        connect_timed(velmo, timeline, 1, "Lab UDP", preparing(1))
        expect_sound(UDP)
        daemons = tor_daemons()
        timeline.mark("server stopped")
        stopped = time.monotonic()
        server.stop()
        velmo.expect(TUNNEL_DOWN + PROMPT, questions=0)
        time.sleep(max(0.0, 12 - (time.monotonic() - stopped)))
        server.start()
        timeline.mark("server started")
        marker = "[+] The VPN tunnel is up again."
        expected = TUNNEL_UP_AGAIN + PROMPT
        head = expected[:expected.index(marker) + len(marker)]
        velmo.expect(head, until=marker, questions=0)
        t0 = time.monotonic()
        timeline.mark("up again")
        race = TorRace()
        velmo.expect(expected[len(head):], questions=0)
        seconds = race.seconds_since(t0)
        timeline.figures.append(("Tor back after the tunnel came back", seconds))
        print(f"\nFIGURE Tor back after the tunnel came back: {seconds:.2f} s "
              f"(through the exit {race.exit_address})", flush=True)
        expect_sound(UDP)
        # Root restarts Tor at the tunnel's new marker, so that Tor does not
        # wait on connections that the outage broke; it works after that too.
        check(eventually(lambda: tor_daemons() and tor_daemons() != daemons, 20),
              f"Tor was not restarted after the tunnel came back: {daemons} then {tor_daemons()}")
        timeline.mark("Tor restarted")
        t1 = time.monotonic()
        race = TorRace()
        restarted = race.seconds_since(t1)
        timeline.figures.append(("Tor back after root restarted it", restarted))
        print(f"\nFIGURE Tor back after root restarted it: {restarted:.2f} s "
              f"(through the exit {race.exit_address})", flush=True)
        deadline = time.monotonic() + TUNNEL_USE_S
        while time.monotonic() < deadline:
            check(tor_works(), "Tor stopped working through the tunnel that came back")
        timeline.mark("disconnect")
        disconnect(velmo)
        velmo.finish("4", "4\n", questions=0)
    finally:
        records = capture.stop()
    frames = sorted((r for r in records if r.get("t") is not None), key=lambda r: r["t"])
    udp = {("udp", UDP_PORT)}
    when = timeline.when
    counted = [("before the server went away", when("connected", "Lab UDP"), when("server stopped")),
               ("after the tunnel came back", when("up again"), when("disconnect"))]
    total, problems = 0, []
    for name, begin, end in counted:
        found, arp = leaks(frames, begin, end, udp)
        total += len(found)
        print(f"\nLEAKS {name}: {len(found)} frames in {(end - begin) / 1e9:.1f} s; "
              f"{arp} ARP frames left out", flush=True)
        problems += [f"{name}: {frame}" for frame in found[:10]]
    found, arp = leaks(frames, when("server stopped"), when("up again"), udp)
    print(f"\nWHILE DOWN (not counted): {len(found)} frames; {arp} ARP frames", flush=True)
    check(total == 0, "frames left the Tails host outside the tunnel:\n  " + "\n  ".join(problems))
    late = [f"{name}: {value:.2f} s" for name, value in timeline.figures
            if value > TOR_BACK_GOAL_S]
    check(not late, f"Tor carried traffic again later than {TOR_BACK_GOAL_S} s: {'; '.join(late)}")


def dispatcher_log():
    """(time in ns, text) of each line of the dispatcher stand-in's log."""
    # The host's /mnt is TAILS_FS/mnt.
    with open(os.path.join(TAILS_FS, ENV["NM_DISPATCHER_LOG"].lstrip("/")), encoding="utf-8") as f:
        entries = []
        for line in f:
            stamp, _, text = line.rstrip("\n").partition(" ")
            entries.append((int(float(stamp) * 1e9), text))
    return entries


def tor_through_the_tunnel_dispatcher():
    """tor_through_the_tunnel in a Tails host whose NetworkManager dispatcher
    stand-in reloads the firewall and stops and restarts Tor whenever tun0
    comes up (lab/lab --nm-dispatcher), as Tails' dispatcher scripts do: the
    same figures and counts, and the dispatcher reacted to each Connect."""
    check(os.environ.get("LAB_NM_DISPATCHER") == "1",
          "this scenario needs the dispatcher stand-in (lab/lab --nm-dispatcher)")
    timeline = tor_through_the_tunnel_timeline()
    entries = dispatcher_log()
    for _, text in entries:
        print(f"DISPATCHER {text}")
    choices = [t for what, _, t in timeline.events if what == "choice"]
    ends = choices[1:] + [time.time_ns()]
    for n, (begin, end) in enumerate(zip(choices, ends), 1):
        ups = [t for t, text in entries if begin <= t < end and text.startswith("up tun0 ")]
        check(len(ups) == 1, f"Connect {n}: the dispatcher saw tun0 come up {len(ups)} times")
        done = [t for t, text in entries if t >= ups[0] and text.startswith("done tun0 ")]
        check(done, f"Connect {n}: the dispatcher did not finish")
        ran = [text for t, text in entries if ups[0] <= t <= done[0] and text.startswith("ran ")]
        check(ran == ["ran /usr/sbin/ferm /etc/ferm/ferm.conf: status 0",
                      "ran /etc/init.d/tor stop: status 0",
                      "ran /etc/init.d/tor restart: status 0"],
              f"Connect {n}: the dispatcher's scripts: {ran}")
        print(f"\nDISPATCHER Connect {n}: tun0 up, scripts done {(done[0] - ups[0]) / 1e9:.2f} s "
              "later", flush=True)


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
    "suspended_connect": suspended_connect,
    "connect_and_leave": connect_and_leave,
    "tor_through_the_tunnel": tor_through_the_tunnel,
    "hostile_bundle": hostile_bundle,
    "swapped_files": swapped_files,
    "planted_backup": planted_backup,
    "swapped_backup": swapped_backup,
    "refused_password": refused_password,
    "connect_after_tunnel_ended": connect_after_tunnel_ended,
    "host_name_server": host_name_server,
    "tor_after_tunnel_returns": tor_after_tunnel_returns,
    "tor_through_the_tunnel_dispatcher": tor_through_the_tunnel_dispatcher,
}


def main(argv):
    if len(argv) != 2 or argv[1] not in SCENARIOS:
        sys.stderr.write(f"usage: scenarios.py {{{'|'.join(SCENARIOS)}}}\n")
        return 2
    try:
        SCENARIOS[argv[1]]()
        expect_no_passphrase_left()
        expect_no_root_hook()
    except Exception:  # noqa: BLE001 - every failure is reported the same way
        sys.stdout.write("\n")
        traceback.print_exc()
        print(f"FAIL: {argv[1]}")
        return 1
    print(f"\nPASS: {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
