#!/usr/bin/python3
"""The lab scenarios: the real velmo through a pseudo-terminal in the lab's
Tails host, against real OpenVPN servers, real ferm and real sudo.

usage (in the lab's controller): scenarios.py NAME
Every scenario ends by checking that no account password was left anywhere
in the Tails host.
"""

import os
import sys
import traceback

from lablib import (ACCOUNTS, AUTHENTICATING, ENV, FAILED, MENU, MENU_CONNECTED, NOT_RESTORED,
                    PROMPT, REFUSED, RESTORE_OUTPUT, STALE_AT_QUIT, STALE_AT_START, TAILS_FS,
                    TAILS_PID, TUNNEL_DOWN, TUNNEL_ENDED, TUNNEL_UP_AGAIN, ServiceLog, Velmo,
                    VpnServer, check, connected, eventually, expect_blocked,
                    expect_firewall_restored, expect_no_passphrase_left, expect_reached,
                    live_ferm_conf, loaded_rules, operation, original_ferm_conf, preparing,
                    reset_refused, rules_at_start, server_list, tails, tails_processes,
                    tunnel_address)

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
    "connect_and_leave": connect_and_leave,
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
