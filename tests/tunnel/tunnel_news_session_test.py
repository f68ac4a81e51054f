#!/usr/bin/env python3
"""News of the tunnel at the menu, through the real velmo on a pseudo-terminal,
inside the sandbox with the service stub (--service fixtures/accounts.json) and
the Tails-like firewall configuration (--ferm).

OpenVPN is scripted, as in connect_session_test.py: the recording sudo plays
it, and the test steps it through a FIFO ("down" makes it restart, "up" brings
the tunnel back, "up-without-tor" too, with root's line that Tor did not
start again, "end" ends it). Every byte that velmo writes after the login
is checked: the notices stand on lines of their own, the prompt follows each,
and an answer typed before a notice is still taken after it. A tunnel that velmo
ends itself brings no notice.
"""

import json
import os
import time

import pexpect

from transcript import (CONFIGURING, HINT, MENU, MENU_CONNECTED, Transcript, check, fail,
                        scripted_openvpn, servers)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
with open(os.path.join(FIXTURES, "accounts.json"), encoding="utf-8") as f:
    PASSWORD = json.load(f)["accounts"]["alice"]["password"]

PROMPT = "\n>> "
DOWN = ("\n[-] The VPN tunnel is down and OpenVPN is trying to bring it back. Tor is cut off "
        "until it is back, or until option 2 puts Tails' firewall back.\n")
UP_AGAIN = "\n[+] The VPN tunnel is up again.\n"
ENDED = ("\n[-] OpenVPN has ended and the VPN tunnel is gone. Tor is cut off until option 2 "
         "puts Tails' firewall back.\n")
TOR_NOT_RESTARTED = ("\n[-] Tor could not be restarted after the VPN tunnel came back, and "
                     "reaches nothing until it runs. Option 2 disconnects and starts it.\n")

# OpenVPN as the recording sudo plays it: the tunnel comes up, then it does
# what the test writes into the FIFO.
OPENVPN = r"""
echo 'Mon May  6 10:00:00 2024 OpenVPN 2.6.3 x86_64-pc-linux-gnu'
echo 'Mon May  6 10:00:02 2024 Initialization Sequence Completed'
exec 3<>"$VELMO_RECORD_DIR/gate"
while IFS= read -r what <&3; do
    case "$what" in
        down)
            echo 'Mon May  6 10:05:00 2024 [server] Inactivity timeout (--ping-restart), restarting'
            echo 'Mon May  6 10:05:00 2024 SIGUSR1[soft,ping-restart] received, process restarting'
            echo 'Mon May  6 10:05:00 2024 Restart pause, 5 second(s)' ;;
        up)
            echo 'Mon May  6 10:05:06 2024 Initialization Sequence Completed' ;;
        up-without-tor)
            # Root's reader: Tor's restart at the marker failed.
            printf '%s\n' 'velmo: Tor could not be started' \
                'Mon May  6 10:06:06 2024 Initialization Sequence Completed' ;;
        end)
            echo 'Mon May  6 10:09:00 2024 SIGTERM[hard,] received, process exiting'
            exit 0 ;;
    esac
done
"""


def main():
    record_dir, env = scripted_openvpn(OPENVPN)
    gate = os.path.join(record_dir, "gate")
    os.mkfifo(gate)
    # Held open both ways: writing never waits for the scripted OpenVPN.
    gate_fd = os.open(gate, os.O_RDWR)

    def openvpn(what):
        os.write(gate_fd, (what + "\n").encode())

    session = Transcript(env)
    session.log_in("alice", PASSWORD)
    session.expect(servers("Alpha", "Beta"))
    session.answer("1")
    session.expect(CONFIGURING)
    session.expect("\r[+] Connecting to Alpha VPN server\n..\n[+] Connected to Alpha VPN server.\n")
    session.expect(HINT)
    session.expect(MENU_CONNECTED)

    # The user has typed "2" but not yet pressed Enter when the tunnel drops.
    session.child.send("2")
    session.expect("2")
    openvpn("down")
    session.expect(DOWN + PROMPT)
    # A second restart while down says nothing more; the tunnel back does.
    openvpn("down")
    openvpn("up")
    session.expect(UP_AGAIN + PROMPT)
    # Root could not restart Tor when the tunnel came back once more.
    openvpn("down")
    session.expect(DOWN + PROMPT)
    openvpn("up-without-tor")
    # The tunnel's news first, then Tor's, as one piece of news: root's line
    # comes before the marker, and velmo holds it back until the marker's news.
    session.expect(UP_AGAIN + TOR_NOT_RESTARTED + PROMPT)
    # Enter: the "2" typed before the news is taken.
    session.child.send("\r")
    session.expect("\n" + MENU)

    # The recording sudo ended nothing, but velmo disconnected: the end of that
    # OpenVPN is no news.
    openvpn("end")
    time.sleep(1)
    session.answer("1")
    session.expect(servers("Alpha", "Beta"))
    session.answer("2")
    session.expect(CONFIGURING)
    session.expect("\r[+] Connecting to Beta VPN server\n..\n[+] Connected to Beta VPN server.\n")
    session.expect(HINT)
    session.expect(MENU_CONNECTED)

    # This one ends on its own: the menu keeps [CONNECTED], so that 2 restores.
    openvpn("end")
    session.expect(ENDED + PROMPT)
    session.answer("2")
    session.expect(MENU)
    session.answer("4")
    session.child.expect(pexpect.EOF)
    check(session.child.before == b"", f"after Quit: {session.child.before!r}")
    session.child.close()
    check(session.child.exitstatus == 0,
          f"velmo ended with status {session.child.exitstatus}, signal {session.child.signalstatus}")
    with open(os.path.join(record_dir, "sudo.log"), encoding="utf-8") as log:
        calls = [json.loads(line)["argv"] for line in log]

    def kind(call):
        if " --askpass " in call[2]:
            return "launch"
        if "; killall openvpn; install_ferm_conf /tmp/ferm.conf.back " in call[2]:
            return "disconnect"
        return call[2]

    kinds = [kind(call) for call in calls]
    if kinds != ["launch", "disconnect", "launch", "disconnect"]:
        fail(f"root commands: {kinds}")
    print("PASS")


if __name__ == "__main__":
    main()
