#!/usr/bin/env python3
""""1. Connect." against a real OpenVPN server, with nothing scripted: real
sudo, the real launch command under bash, the Tails firewall configuration
loaded by the real ferm init script, and the real /usr/sbin/openvpn reading
the passphrase of an encrypted private key from the hand-over file.

The server's address, 10.99.0.1, lies in a private range that Tails' own
rules let root reach; the rule that the rewrite adds for the server is not
needed for it.

Runs inside the sandbox (--service fixtures/accounts-lab.json, --ferm with a
Tails configuration). The server runs in a network namespace of its own,
joined to the sandbox's by a veth pair (10.99.0.1 there, 10.99.0.2 here), so
that the client's tunnel device is tun0, as on Tails. The key bundle is made
here, with the account's password as the key's passphrase, and mounted over
the fixture's placeholder. Tor's init script is a stand-in.

The session: a Connect whose rewrite another process swaps while root's
launch runs (root installs nothing and starts Tor again), a Connect that
brings the tunnel up, Disconnect, which puts Tails' configuration back, and
Quit; root's /etc/ferm/ferm.conf stays root:root 0644 throughout.
"""

import json
import os
import shlex
import shutil
import socket
import stat
import subprocess
import time
import zipfile

import pexpect

from transcript import (CONFIGURING, HINT, MENU, MENU_CONNECTED, Transcript, check, fail,
                        holders_of, servers)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
with open(os.path.join(FIXTURES, "accounts-lab.json"), encoding="utf-8") as f:
    PASSWORD = json.load(f)["accounts"]["alice"]["password"]
LAB = os.path.join(os.environ["SANDBOX_DIR"], "openvpn-lab")
GREETING = b"hello through the tunnel\n"

SERVER_CONF = """\
dev tun
proto udp
local 10.99.0.1
port 1194
ca ca.crt
cert server.crt
key server.key
dh none
topology subnet
server 10.8.0.0 255.255.255.0
keepalive 10 120
comp-lzo
verb 3
"""

SWAP_ARMED = os.path.join(LAB, "swap-armed")
TOR_STAND_IN = """#!/bin/sh
echo "tor $*" >> {log}
if [ "$1" = stop ] && [ -e {arm} ]; then
    rm -f {arm}
    printf '# planted: no firewall at all\\n' > /tmp/ferm.conf
fi
"""


def check_roots_file(when):
    """/etc/ferm/ferm.conf is root's, and only root may change it."""
    info = os.stat("/etc/ferm/ferm.conf", follow_symlinks=False)
    check(stat.S_ISREG(info.st_mode) and info.st_uid == 0 and info.st_gid == 0
          and stat.S_IMODE(info.st_mode) == 0o644,
          f"/etc/ferm/ferm.conf {when}: uid {info.st_uid} gid {info.st_gid} "
          f"mode {oct(info.st_mode)}")


def sh(command, **kwargs):
    return subprocess.run(command, shell=True, check=True, cwd=LAB, **kwargs)


def eventually(done, what, limit=120):
    until = time.monotonic() + limit
    while not done():
        if time.monotonic() > until:
            fail(f"gave up waiting for {what}")
        time.sleep(0.05)


def make_key_bundle():
    """CA, server certificate, and alice's certificate with a key that only the
    account's password opens; the bundle replaces the fixture's placeholder."""
    with open(os.path.join(LAB, "passphrase"), "w", encoding="utf-8") as f:
        f.write(PASSWORD + "\n")
    sh("""
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=lab CA" \
            -keyout ca.key -out ca.crt
        openssl req -newkey rsa:2048 -nodes -subj "/CN=lab server" -keyout server.key -out server.csr
        printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyEncipherment\\n' > server.ext
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
            -extfile server.ext -out server.crt
        openssl req -newkey rsa:2048 -nodes -subj "/CN=alice" -keyout alice.plain -out alice.csr
        printf 'extendedKeyUsage=clientAuth\\n' > client.ext
        openssl x509 -req -in alice.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
            -extfile client.ext -out alice.crt
        openssl pkey -in alice.plain -aes256 -passout file:passphrase -out alice.key
        rm alice.plain passphrase
    """, stderr=subprocess.DEVNULL)
    bundle = os.path.join(LAB, "keys.zip")
    with zipfile.ZipFile(bundle, "w") as z:
        for name in ("ca.crt", "alice.crt", "alice.key"):
            z.write(os.path.join(LAB, name), name)
    sh(f"mount --bind {shlex.quote(bundle)} {shlex.quote(os.path.join(FIXTURES, 'lab-keys.zip'))}")


def start_server():
    """The OpenVPN server and a greeter on its tunnel address, in their own
    network namespace; returns the server's pid when it is ready."""
    holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"])
    netns = f"/proc/{holder.pid}/ns/net"
    eventually(lambda: os.readlink(netns) != os.readlink("/proc/self/ns/net"), "server namespace")
    sh(f"""
        ip link add veth-lab type veth peer name veth-srv netns {holder.pid}
        ip addr add 10.99.0.2/24 dev veth-lab
        ip link set veth-lab up
        nsenter --net={netns} sh -c \
            'ip link set lo up; ip addr add 10.99.0.1/24 dev veth-srv; ip link set veth-srv up'
    """)
    with open(os.path.join(LAB, "server.conf"), "w", encoding="utf-8") as f:
        f.write(SERVER_CONF)
    log = open(os.path.join(LAB, "server.log"), "w", encoding="utf-8")
    server = subprocess.Popen(["nsenter", f"--net={netns}", "openvpn", "--config", "server.conf"],
                              cwd=LAB, stdout=log, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL)

    def server_ready():
        with open(os.path.join(LAB, "server.log"), encoding="utf-8") as f:
            return "Initialization Sequence Completed" in f.read()

    eventually(server_ready, "the OpenVPN server")
    greeter = (
        "import socket\n"
        "s = socket.create_server(('10.8.0.1', 7777))\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        f"    c.sendall({GREETING!r})\n"
        "    c.close()\n")
    subprocess.Popen(["nsenter", f"--net={netns}", "python3", "-c", greeter],
                     stdin=subprocess.DEVNULL)
    return str(server.pid)


def main():
    # Firewall commands follow: refuse to go on outside a fresh network
    # namespace (the sandbox's has nothing but lo).
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True)
    check([line.split(":")[1].strip() for line in links.stdout.splitlines()] == ["lo"],
          f"not in a private network namespace: {links.stdout}")
    with open("/etc/ferm/ferm.conf", encoding="utf-8") as f:
        tails = f.read()
    os.makedirs(LAB)
    make_key_bundle()
    server_pid = start_server()
    # The ferm init script loads the configuration only when enabled.
    default = os.path.join(LAB, "ferm-default")
    with open(default, "w", encoding="utf-8") as f:
        f.write('FAST=yes\nCACHE=no\nOPTIONS=\nENABLED="yes"\n')
    sh(f"mount --bind {shlex.quote(default)} /etc/default/ferm")
    # No Tor daemon runs in here: a stand-in init script notes what root asks of
    # it. Armed, its "stop" swaps velmo's rewrite for another file, as any
    # process of the user could while root's launch runs.
    init = os.path.join(LAB, "init.d")
    shutil.copytree("/etc/init.d", init, symlinks=True)
    tor_log = os.path.join(LAB, "tor.log")
    with open(os.path.join(init, "tor"), "w", encoding="utf-8") as f:
        f.write(TOR_STAND_IN.format(log=shlex.quote(tor_log), arm=shlex.quote(SWAP_ARMED)))
    os.chmod(os.path.join(init, "tor"), 0o755)
    sh(f"mount --bind {shlex.quote(init)} /etc/init.d")

    env = dict(os.environ)
    env.pop("TMPDIR", None)
    session = Transcript(env)
    session.log_in("alice", PASSWORD)

    # The first Connect, while the rewrite is swapped after velmo wrote it:
    # root checks its own copy, installs nothing and starts Tor again.
    with open(SWAP_ARMED, "w", encoding="utf-8"):
        pass
    session.expect(servers("Lab"))
    session.answer("1")
    session.expect(CONFIGURING)
    session.expect("\r[+] Connecting to Lab VPN server\n")
    session.expect("\n[-] Something went wrong.\n")
    session.expect("\n[-] /tmp/ferm.conf was changed behind velmo's back, so it was not "
                   "installed.\n")
    session.expect(MENU)
    check(not os.path.exists(SWAP_ARMED), "the swap did not happen")
    with open("/etc/ferm/ferm.conf", encoding="utf-8") as f:
        check(f.read() == tails, "the swapped rewrite was installed")
    check_roots_file("after the refused rewrite")
    with open(tor_log, encoding="utf-8") as f:
        check(f.read() == "tor stop\ntor start\n", "Tor not started again after the refused launch")
    check(subprocess.run(["pgrep", "-x", "openvpn"], capture_output=True, text=True)
          .stdout.split() == [server_pid], "a client OpenVPN runs")

    # Connect: no log-in again, the rewrite is installed and OpenVPN runs.
    session.answer("1")
    session.expect(servers("Lab"))
    session.answer("1")
    session.expect(CONFIGURING)
    session.expect("\r[+] Connecting to Lab VPN server\n")
    # One dot for each line of ferm's restart and of OpenVPN's log.
    session.expect_pattern(rb"\.+\r\n\[\+\] Connected to Lab VPN server\.\r\n")
    session.expect(HINT)
    session.expect(MENU_CONNECTED)
    with open(tor_log, encoding="utf-8") as f:
        check(f.read() == "tor stop\ntor start\n" * 2,
              "Tor not stopped before the launch and started after")
    check_roots_file("after Connect")

    # The tunnel is up as tun0 and carries traffic to the server's side.
    addresses = subprocess.run(["ip", "-o", "-4", "addr", "show", "dev", "tun0"],
                               capture_output=True, text=True)
    check("inet 10.8.0.2/24" in addresses.stdout, f"tun0: {addresses.stdout}{addresses.stderr}")
    with socket.create_connection(("10.8.0.1", 7777), timeout=60) as tunnel:
        check(tunnel.makefile("rb").readline() == GREETING, "no greeting through the tunnel")
    # The rewrite was moved into place and loaded: Tor's rule now needs tun0.
    check(not os.path.exists("/tmp/ferm.conf"), "/tmp/ferm.conf was not moved")
    with open("/etc/ferm/ferm.conf", encoding="utf-8") as f:
        check("outerface tun0 mod owner uid-owner debian-tor" in f.read(), "live ferm.conf")
    # ferm loads through iptables-legacy on Debian 12; look at both back ends.
    rules = subprocess.run("iptables-legacy -S OUTPUT; iptables -S OUTPUT", shell=True,
                           capture_output=True, text=True)
    tor_uid = subprocess.run(["id", "-u", "debian-tor"], capture_output=True, text=True,
                             check=True).stdout.strip()
    check(any("-o tun0" in rule and f"--uid-owner {tor_uid}" in rule
              for rule in rules.stdout.splitlines()), f"loaded rules:\n{rules.stdout}")
    # OpenVPN runs on; the passphrase is nowhere but in memory.
    check(holders_of(PASSWORD.encode()) == [], "passphrase in a process listing")
    leftovers = [name for name in os.listdir("/tmp") if name.startswith("velmo-")
                 and name not in os.environ.get("VELMO_KEPT_TMP", "").split("/")]
    check(leftovers == [], f"hand-over left in /tmp: {leftovers}")

    # Disconnect: root ends OpenVPN and installs the backup that velmo made.
    session.answer("2")
    # Root's commands share the terminal: ferm's init script says what it does.
    session.expect("Reloading Firewall configuration....\n")
    session.expect(MENU)
    check_roots_file("after Disconnect")
    with open("/etc/ferm/ferm.conf", encoding="utf-8") as f:
        check(f.read() == tails, "Tails' firewall configuration not back")
    check(not os.path.exists("/tmp/ferm.conf.back"), "the backup left in /tmp")
    with open(tor_log, encoding="utf-8") as f:
        check(f.read() == "tor stop\ntor start\n" * 2 + "tor restart\n", "Tor not restarted")
    eventually(lambda: subprocess.run(["ip", "link", "show", "tun0"], capture_output=True)
               .returncode != 0, "the tunnel's end")

    session.answer("4")
    session.child.expect(pexpect.EOF)
    check(session.child.before == b"", f"after Quit: {session.child.before!r}")
    session.child.close()
    check(session.child.exitstatus == 0, f"velmo ended with {session.child.exitstatus}")
    print("PASS")


if __name__ == "__main__":
    main()
