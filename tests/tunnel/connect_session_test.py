#!/usr/bin/env python3
""""1. Connect." from the menu to a running tunnel, through the real velmo on a
pseudo-terminal, inside the sandbox with the service stub (--service
fixtures/accounts.json) and a Tails firewall configuration (--ferm).

OpenVPN is scripted: a recording sudo stands first on PATH and plays OpenVPN's
log for the launch command (see fixtures/recording-sudo/sudo). /usr/sbin is a
copy with a fake openvpn, bind-mounted in the sandbox's own mount namespace.

The session: log in, pick Beta, connect; connect again while connected (to
Alpha), which ends the running tunnel first; then a third connect whose
OpenVPN hangs, ended with Ctrl+C while the monitor waits: root's shell ends
the launch, and velmo then ends as the key would have ended it. Every byte
that velmo writes after the banner is checked, and so is each launch's
command and passphrase hand-over.
"""

import hashlib
import json
import os
import re
import signal

import pexpect

from transcript import (CONFIGURING, HINT, MENU_CONNECTED, Transcript, check, scripted_openvpn,
                        servers)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
with open(os.path.join(FIXTURES, "accounts.json"), encoding="utf-8") as f:
    PASSWORD = json.load(f)["accounts"]["alice"]["password"]

SERVERS = servers("Alpha", "Beta")
# Root's launch script: Tor stops, and while connected the running OpenVPN
# ends, before root installs the rewrite after checking its SHA-256.
TOR_STOP = "{ h=1; tor_service stop; true; } && "
END_OPENVPN = "killall openvpn && "
INSTALL_REWRITE = "install_ferm_conf /tmp/ferm.conf "

# What each part does first, as root's "killall openvpn" would: the running
# "tunnel" ends.
END_RUNNING = r"""
if [ -f "$VELMO_RECORD_DIR/openvpn.pid" ] && [ "${3#*killall openvpn && }" != "$3" ]; then
    kill "$(cat "$VELMO_RECORD_DIR/openvpn.pid")" 2>/dev/null
fi
"""
# OpenVPN as played by the recording sudo: it logs, reports the tunnel up
# and keeps running without the terminal, as root's tunnel does.
OPENVPN_UP = END_RUNNING + r"""
echo "$$" > "$VELMO_RECORD_DIR/openvpn.pid"
echo 'Mon May  6 10:00:00 2024 OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4]'
echo 'Mon May  6 10:00:00 2024 WARNING: cipher with small block size in use'
echo 'Mon May  6 10:00:01 2024 TCP/UDP: Preserving recently used remote address'
echo 'Mon May  6 10:00:01 2024 TUN/TAP device tun0 opened'
echo 'Mon May  6 10:00:02 2024 Initialization Sequence Completed'
exec sleep 100000 </dev/null 2>/dev/null
"""
# An OpenVPN that never gets its tunnel up, in a root shell that ends the
# launch on Ctrl+C with its status for it (64 | 4), from its start on.
OPENVPN_HANGS = r"""
trap 'kill $openvpn 2>/dev/null; exit 68' INT
""" + END_RUNNING + r"""
echo 'Mon May  6 10:00:00 2024 OpenVPN 2.6.3 x86_64-pc-linux-gnu'
sleep 100000 </dev/null >/dev/null 2>&1 &
openvpn=$!
wait
"""


def launches(record_dir):
    calls = []
    with open(os.path.join(record_dir, "sudo.log"), encoding="utf-8") as log:
        for line in log:
            calls.append(json.loads(line))
    return [call for call in calls if "askpass" in call]


def rewrite_digest():
    with open("/tmp/ferm.conf", "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_handover(call, first_steps, digest):
    """The launch's first steps and checked rewrite, and its passphrase hand-over, which
    reaches no process listing and is gone once the launch is done."""
    askpass = call["askpass"]
    check(re.fullmatch(r"/tmp/[A-Za-z0-9._-]+/[A-Za-z0-9._-]+", askpass) is not None,
          f"hand-over path {askpass!r}")
    argv = call["argv"]
    check(argv[:2] == ["bash", "-c"], f"launch command {argv!r}")
    check(TOR_STOP + first_steps + INSTALL_REWRITE + digest + " && /etc/init.d/ferm restart && "
          in argv[2], f"launch steps in {argv[2]!r}")
    check(argv[2].count(END_OPENVPN) == first_steps.count(END_OPENVPN),
          f"OpenVPN ended elsewhere in {argv[2]!r}")
    check(" openvpn --config /tmp/config.ovpn --askpass " + askpass + " 2>&1 </dev/null | "
          in argv[2], f"OpenVPN's arguments in {argv[2]!r}")
    check(bytes.fromhex(call["content_hex"]) == (PASSWORD + "\n").encode(),
          f"hand-over content {bytes.fromhex(call['content_hex'])!r}")
    check(call["directory"]["mode"] == "0o700" and call["file"]["mode"] == "0o600",
          f"hand-over modes {call['directory']} {call['file']}")
    check(call["holders"] == [], f"passphrase seen in {call['holders']}")
    check(not os.path.lexists(os.path.dirname(askpass)), f"{askpass} left behind")


def same_launch(first, first_digest, later, later_digest, first_steps):
    """`later`'s script is `first`'s with its own hand-over, rewrite and first steps."""
    expected = (first["argv"][2].replace(first["askpass"], later["askpass"])
                .replace(INSTALL_REWRITE + first_digest, INSTALL_REWRITE + later_digest)
                .replace(TOR_STOP, TOR_STOP + first_steps))
    check(later["argv"][2] == expected, f"launch command {later['argv'][2]!r}")


def main():
    record_dir, env = scripted_openvpn(OPENVPN_UP)

    session = Transcript(env)
    child = session.child

    # First connect: log in, choose Beta.
    session.log_in("alice", PASSWORD)
    session.expect(SERVERS)
    session.answer("2")
    session.expect(CONFIGURING)
    session.expect("\r[+] Connecting to Beta VPN server\n.....\n[+] Connected to Beta VPN server.\n")
    session.expect(HINT)
    session.expect(MENU_CONNECTED)
    calls = launches(record_dir)
    check(len(calls) == 1, f"{len(calls)} launches after the first connect")
    beta = rewrite_digest()
    check_handover(calls[0], "", beta)

    # Second connect while connected: no log-in, the running tunnel ends first.
    session.answer("1")
    session.expect(SERVERS)
    session.answer("1")
    session.expect(CONFIGURING)
    session.expect("[+] Disconnecting from current VPN server.\n")
    session.expect("\r[+] Connecting to Alpha VPN server\n.....\n[+] Connected to Alpha VPN server.\n")
    session.expect(HINT)
    session.expect(MENU_CONNECTED)
    calls = launches(record_dir)
    check(len(calls) == 2, f"{len(calls)} launches after the second connect")
    alpha = rewrite_digest()
    check(alpha != beta, "the same rewrite for another server")
    check_handover(calls[1], END_OPENVPN, alpha)
    same_launch(calls[0], beta, calls[1], alpha, END_OPENVPN)
    check(calls[0]["askpass"] != calls[1]["askpass"], "hand-over path used twice")

    # Third connect: OpenVPN hangs, the user presses Ctrl+C while velmo waits;
    # the key goes to root's shell, which ends the launch, and then velmo ends.
    with open(os.path.join(record_dir, "launch.sh"), "w", encoding="utf-8") as f:
        f.write(OPENVPN_HANGS)
    session.answer("1")
    session.expect(SERVERS)
    session.answer("2")
    session.expect(CONFIGURING)
    session.expect("[+] Disconnecting from current VPN server.\n")
    session.expect("\r[+] Connecting to Beta VPN server\n.")
    child.sendcontrol("c")
    child.expect(pexpect.EOF)
    # Nothing but the terminal's echo of the interrupt and velmo's notice on the error stream.
    notice = b"\r\nvelmo: interrupted\r\n"
    check(child.before in (notice, b"^C" + notice), f"after Ctrl+C: {child.before!r}")
    child.close()
    check(child.signalstatus == signal.SIGINT,
          f"velmo ended with status {child.exitstatus}, signal {child.signalstatus}")
    calls = launches(record_dir)
    check(len(calls) == 3, f"{len(calls)} launches after the third connect")
    check_handover(calls[2], END_OPENVPN, beta)
    same_launch(calls[0], beta, calls[2], beta, END_OPENVPN)
    leftovers = [name for name in os.listdir("/tmp") if name.startswith("velmo-")
                 and name not in os.environ.get("VELMO_KEPT_TMP", "").split("/")
                 and os.path.join("/tmp", name) != record_dir]
    check(leftovers == [], f"left in /tmp: {leftovers}")
    print("PASS")


if __name__ == "__main__":
    main()
