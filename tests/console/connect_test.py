"""The connected menu, reached through a real Connect against the service stub.

Runs in the sandbox with --service fixtures/accounts.json. The recording sudo
stands in for root's launch: it prints a few of OpenVPN's log lines with
"Initialization Sequence Completed" and plays the tunnel until something ends
it; it never runs anything. Its plan (plan_sudo) makes sudo refuse the
password or root's shell end otherwise.
"""

import os
import re
import signal
import subprocess
import unittest
from contextlib import contextmanager

from velmo_console import (
    APT_UPDATE_ARGS,
    BACKUP,
    BANNER,
    CONNECTED_HINT,
    CONNECTED_MENU,
    DEBUG_LINES,
    FERM_CONF,
    MENU,
    NOT_RESTORED,
    NOTHING_DONE,
    OPENVPN_LINES,
    PROFILE,
    PROMPT,
    REWRITE,
    REWRITE_CHANGED,
    SOMETHING_WRONG,
    STALE_AT_QUIT,
    STALE_AT_START,
    SUDO_CANCELLED,
    SUDO_LOG,
    SUDO_QUESTION,
    SUDO_REFUSED,
    TOR_LINE,
    TOR_NOT_STARTED,
    TOR_HELD_BY_A_DEAD_TUNNEL,
    TOR_NOT_STARTED_CONNECTED,
    TUNNEL_ENDED,
    UNPROVEN_AT_RESET,
    ConsoleTestCase,
    clear_sudo_log,
    connected_to,
    disconnect_args,
    end_tunnel,
    is_launch,
    launch_digest,
    launch_first_steps,
    plan_sudo,
    restore_args,
    sha256_of,
    sudo_calls,
    tails_firewall,
    use_tails_firewall_configuration,
)

# A server name that would clear the screen, set the window title and hide
# what follows, as the console must show it.
PAINTER_SERVER_SHOWN = "\\x1b[2J\\x1b]0;owned\\x07Alpha\\u009b8m"

PASSWORD = "open sesame"
LOGIN = ("1\n\nUsername: alice\nPassword: \n\n[*] Authenticating, please wait... \n"
         "[+] Authentication successful.\n")
SERVERS = "\n[*] Getting servers...\n\n1. Alpha\n" + PROMPT
CONFIGURING = "\n[+] Configuring VPN settings.\n[+] Configuring firewall.\n\n"
CONNECTING = "\r[+] Connecting to Alpha VPN server\n"
DISCONNECTING = "[+] Disconnecting from current VPN server.\n"
# The launch script's steps before the rewrite's install: Tor stops, and while
# connected, the running OpenVPN ends.
TOR_STOP = "{ h=1; tor_service stop; true; } && "
END_OPENVPN = "killall openvpn && "
TAILS_DIGEST = sha256_of(FERM_CONF)


def handovers_left():
    """Passphrase hand-over folders in /tmp."""
    return [name for name in os.listdir("/tmp") if re.fullmatch(r"velmo-[A-Za-z0-9]{16}", name)]


class SessionSteps(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        use_tails_firewall_configuration()

    def since(self, session, mark):
        """What the session showed after `mark` (a length of its transcript)."""
        return session.transcript()[mark:]

    def log_in(self, session, username="alice"):
        """Answers 1 at the menu prompt just shown and logs in."""
        session.child.sendline("1")
        session.answer("\nUsername: ", username)
        session.wait_for("Password: ")
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendline(PASSWORD)

    def connect(self, session, first_time):
        """Answers 1 at the menu prompt just shown, logs in when asked, picks the one server
        and waits for the connected menu."""
        if first_time:
            self.log_in(session)
        else:
            session.child.sendline("1")
        session.wait_for("1. Alpha\n")
        session.answer(PROMPT, "1")
        session.wait_for(CONNECTED_MENU)

    def choose(self, session, answer, shown):
        """Types `answer` at the prompt just shown; checks that `shown` follows it exactly."""
        mark = len(session.transcript())
        session.child.sendline(answer)
        session.wait_for(shown)
        self.assertEqual(self.since(session, mark), answer + "\n" + shown)

    def answer_sudo(self, session, password="guess"):
        """Types a password at sudo's question once echo is off."""
        session.wait_for(SUDO_QUESTION)
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendline(password)

    def assertLaunch(self, call, first_steps):
        """`call` is a launch with `first_steps` before the rewrite's install, whose SHA-256
        root checks against the file velmo wrote."""
        self.assertTrue(is_launch(call), call)
        self.assertEqual(launch_first_steps(call), first_steps)
        self.assertEqual(launch_digest(call), sha256_of(REWRITE))


class ConnectedMenu(SessionSteps):
    def test_disconnect_and_quit_while_connected(self):
        # Catches a wrong connected menu, a wrong disconnect command, [CONNECTED] kept after
        # Disconnect, credentials asked again, Quit while connected not disconnecting first,
        # or more than one root command per action.
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        self.assertTrue(session.transcript().endswith(CONNECTED_MENU))
        calls = sudo_calls()
        self.assertEqual(len(calls), 1, calls)
        self.assertLaunch(calls[0], TOR_STOP)

        # The backup that velmo made this run is installed.
        self.choose(session, "2", MENU)
        self.assertEqual(sudo_calls()[1:], [disconnect_args(TAILS_DIGEST)])

        # A second Connect uses the remembered credentials: no prompts.
        self.connect(session, first_time=False)
        calls = sudo_calls()
        self.assertEqual(len(calls), 3, calls)
        self.assertLaunch(calls[2], TOR_STOP)

        session.child.sendline("4")
        transcript = session.finish()
        self.assertTrue(transcript.endswith(CONNECTED_MENU + "4\n"), transcript)
        self.assertEndedWithStatus0(session)
        # Root's copy of Tails' firewall still shows that the backup is one.
        self.assertEqual(sudo_calls()[3:], [disconnect_args(TAILS_DIGEST)])
        self.assertEqual(transcript.count("Username: "), 1)
        self.assertTrue(transcript.startswith(BANNER + MENU + LOGIN))
        self.assertNotIn(PASSWORD, transcript)
        # Root gets the passphrase from the hand-over file only.
        with open(SUDO_LOG, encoding="utf-8") as f:
            self.assertNotIn(PASSWORD, f.read())

    def test_reset_while_connected_keeps_connected(self):
        # Catches option 3 clearing CONNECTED or running the disconnect command.
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        self.choose(session, "3", CONNECTED_MENU)
        self.assertEqual(sudo_calls()[1:], [restore_args(TAILS_DIGEST)])
        session.child.sendline("4")
        transcript = session.finish()
        self.assertTrue(transcript.endswith(CONNECTED_MENU + "3\n" + CONNECTED_MENU + "4\n"))
        self.assertEqual(sudo_calls()[1:], [restore_args(TAILS_DIGEST),
                                            disconnect_args(TAILS_DIGEST)])
        self.assertEndedWithStatus0(session)

    def test_server_name_is_shown_with_its_controls_made_visible(self):
        # Catches control sequences in a server name from the service reaching the terminal:
        # in the list, and in the monitor's connecting and connected messages.
        session = self.start()
        session.wait_for(PROMPT)
        self.log_in(session, "painter")
        session.answer("1. " + PAINTER_SERVER_SHOWN + "\n" + PROMPT, "1")
        session.wait_for(CONNECTED_MENU)
        session.child.sendline("4")
        transcript = session.finish()
        self.assertEndedWithStatus0(session)
        self.assertEqual(
            transcript,
            BANNER + MENU + "1\n" + "\nUsername: painter\n" + "Password: \n"
            + "\n[*] Authenticating, please wait... \n" + "[+] Authentication successful.\n"
            + "\n[*] Getting servers...\n\n" + "1. " + PAINTER_SERVER_SHOWN + "\n" + PROMPT + "1\n"
            + CONFIGURING + connected_to(PAINTER_SERVER_SHOWN, 3) + CONNECTED_MENU + "4\n")
        for control in ("\x1b", "\x07", "\x9b"):
            self.assertNotIn(control, transcript)


class RefusedPassword(SessionSteps):
    def test_refused_connect_says_nothing_was_done_and_leaves_nothing_behind(self):
        # Catches a launch that sudo refused taken for a failed one ("Something went wrong"),
        # the connecting line after sudo's question, the hand-over left in /tmp, or a state
        # after it that keeps the next Connect from working.
        plan_sudo({"password": "refused"}, {"password": "accepted"})
        session = self.start()
        session.wait_for(PROMPT)
        self.log_in(session)
        session.answer(SERVERS, "1")
        self.answer_sudo(session)
        session.wait_for(MENU)
        self.assertEqual(session.transcript(), BANNER + MENU + LOGIN + SERVERS + "1\n"
                         + CONFIGURING + CONNECTING + SUDO_REFUSED + NOTHING_DONE + MENU)
        self.assertEqual(handovers_left(), [])

        mark = len(session.transcript())
        session.child.sendline("1")
        session.answer(SERVERS, "1")
        self.answer_sudo(session, PASSWORD)
        session.wait_for(CONNECTED_MENU)
        self.assertEqual(self.since(session, mark),
                         "1\n" + SERVERS + "1\n" + CONFIGURING + CONNECTING + SUDO_QUESTION + "\n"
                         + "..." + "\n[+] Connected to Alpha VPN server.\n" + CONNECTED_HINT
                         + CONNECTED_MENU)
        session.child.sendline("4")
        session.finish()
        self.assertEndedWithStatus0(session)
        calls = sudo_calls()
        self.assertEqual(len(calls), 3, calls)
        self.assertLaunch(calls[0], TOR_STOP)
        self.assertLaunch(calls[1], TOR_STOP)
        self.assertEqual(calls[2], disconnect_args(TAILS_DIGEST))
        self.assertEqual(handovers_left(), [])

    def test_refused_disconnect_reset_and_quit_keep_the_tunnel_and_its_watch(self):
        # Catches a refused Disconnect that clears [CONNECTED] or stops watching the tunnel, a
        # refused Reset reported as done, or a refused Quit that ends velmo while connected.
        plan_sudo({}, {"password": "refused"}, {"password": "refused"}, {"password": "refused"})
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        for choice in ("2", "3", "4"):
            mark = len(session.transcript())
            session.child.sendline(choice)
            self.answer_sudo(session)
            session.wait_for(CONNECTED_MENU)
            self.assertEqual(self.since(session, mark),
                             choice + "\n" + SUDO_REFUSED + NOTHING_DONE + CONNECTED_MENU)
        # The tunnel is still watched: its end is news.
        end_tunnel()
        session.wait_for(TUNNEL_ENDED + PROMPT)
        self.choose(session, "2", MENU)
        session.child.sendline("4")
        transcript = session.finish()
        self.assertTrue(transcript.endswith(CONNECTED_MENU + TUNNEL_ENDED + PROMPT + "2\n" + MENU
                                            + "4\n"), transcript)
        self.assertEndedWithStatus0(session)
        calls = sudo_calls()
        self.assertEqual(calls[1:], [disconnect_args(TAILS_DIGEST), restore_args(TAILS_DIGEST),
                                     disconnect_args(TAILS_DIGEST),
                                     disconnect_args(TAILS_DIGEST)])

    def test_refused_connect_while_connected_keeps_the_running_tunnel(self):
        # Catches a refused Connect while connected that drops [CONNECTED] or the watch of the
        # tunnel that still runs, and a Connect after that tunnel ended that says it
        # disconnects or has root end an OpenVPN that is not there.
        plan_sudo({}, {"password": "refused"})
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        mark = len(session.transcript())
        session.child.sendline("1")
        session.answer(SERVERS, "1")
        self.answer_sudo(session)
        session.wait_for(CONNECTED_MENU)
        self.assertEqual(self.since(session, mark),
                         "1\n" + SERVERS + "1\n" + CONFIGURING + DISCONNECTING + CONNECTING
                         + SUDO_REFUSED + NOTHING_DONE + CONNECTED_MENU)
        self.assertLaunch(sudo_calls()[1], TOR_STOP + END_OPENVPN)

        end_tunnel()
        session.wait_for(TUNNEL_ENDED + PROMPT)
        mark = len(session.transcript())
        session.child.sendline("1")
        session.answer(SERVERS, "1")
        session.wait_for(CONNECTED_MENU)
        self.assertEqual(self.since(session, mark), "1\n" + SERVERS + "1\n" + CONFIGURING
                         + connected_to("Alpha", 3) + CONNECTED_MENU)
        self.assertLaunch(sudo_calls()[2], TOR_STOP)
        session.child.sendline("4")
        session.finish()
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls()[3:], [disconnect_args(TAILS_DIGEST)])

    def test_connect_while_a_dead_tunnel_holds_tor_disconnects_first(self):
        # Catches a Connect that tries the service while the firewall holds Tor to a tunnel
        # that is gone (every request fails there, and the failure would end velmo), one that
        # goes on when sudo refused the disconnect, or one that ends no tunnel's OpenVPN.
        plan_sudo({"installs": True}, {"password": "refused"}, {"installs": True},
                  {"installs": True})
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        with open("/etc/ferm/ferm.conf", encoding="utf-8") as f:
            self.assertIn("outerface tun0 mod owner uid-owner debian-tor", f.read())
        end_tunnel()
        session.wait_for(TUNNEL_ENDED + PROMPT)

        mark = len(session.transcript())
        session.child.sendline("1")
        self.answer_sudo(session)
        session.wait_for(CONNECTED_MENU)
        self.assertEqual(self.since(session, mark), "1\n" + TOR_HELD_BY_A_DEAD_TUNNEL
                         + SUDO_REFUSED + NOTHING_DONE + CONNECTED_MENU)
        self.assertEqual(sudo_calls()[1:], [disconnect_args(TAILS_DIGEST)])

        mark = len(session.transcript())
        session.child.sendline("1")
        session.answer(SERVERS, "1")
        session.wait_for(CONNECTED_MENU)
        self.assertEqual(self.since(session, mark), "1\n" + TOR_HELD_BY_A_DEAD_TUNNEL + SERVERS
                         + "1\n" + CONFIGURING + connected_to("Alpha", 3) + CONNECTED_MENU)
        calls = sudo_calls()
        self.assertEqual(calls[2], disconnect_args(TAILS_DIGEST))
        # Root installed the rewrite (it is gone from /tmp); no OpenVPN to end first.
        self.assertTrue(is_launch(calls[3]), calls[3])
        self.assertEqual(launch_first_steps(calls[3]), TOR_STOP)
        self.assertEqual(len(calls), 4, calls)
        session.child.sendline("4")
        session.finish()
        self.assertEndedWithStatus0(session)

    def test_ctrl_c_at_sudos_question_cancels_only_the_launch(self):
        # Catches Ctrl+C at sudo's question of a launch reaching velmo (which would end), or
        # the terminal not given back to velmo afterwards (the next prompt would stop it).
        plan_sudo({"password": "refused"})
        session = self.start()
        session.wait_for(PROMPT)
        self.log_in(session)
        session.answer(SERVERS, "1")
        session.wait_for(SUDO_QUESTION)
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendintr()
        session.answer(MENU, "4")
        self.assertEqual(session.finish(), BANNER + MENU + LOGIN + SERVERS + "1\n" + CONFIGURING
                         + CONNECTING + SUDO_CANCELLED + NOTHING_DONE + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(handovers_left(), [])


# How root's launch ends, and what velmo shows from the connecting line on.
LAUNCH_ENDINGS = [
    ("root refused the rewrite", {"lines": [], "status": 64 | 1},
     SOMETHING_WRONG + REWRITE_CHANGED + MENU),
    ("Tor not started again", {"lines": OPENVPN_LINES[:1], "status": 64 | 2},
     "." + SOMETHING_WRONG + TOR_NOT_STARTED + MENU),
    ("both", {"lines": [], "status": 64 | 1 | 2},
     SOMETHING_WRONG + REWRITE_CHANGED + TOR_NOT_STARTED + MENU),
    ("OpenVPN ended without a tunnel", {"lines": OPENVPN_LINES[:2], "status": 64},
     ".." + SOMETHING_WRONG + MENU),
    ("Tor not started at the tunnel", {"lines": OPENVPN_LINES[:2] + [TOR_LINE, OPENVPN_LINES[2]]},
     "...\n[+] Connected to Alpha VPN server.\n" + CONNECTED_HINT + TOR_NOT_STARTED_CONNECTED
     + CONNECTED_MENU),
]


class LaunchEndings(SessionSteps):
    def test_root_status_and_lines_are_told(self):
        # Catches a tampered rewrite or Tor left stopped that velmo does not tell, told in the
        # wrong order or with the wrong option, root's own line about Tor shown or counted as
        # one of OpenVPN's, or a failed launch that leaves velmo connected.
        for name, part, shown in LAUNCH_ENDINGS:
            with self.subTest(name):
                self.setUp()
                plan_sudo(part)
                session = self.start()
                session.wait_for(PROMPT)
                self.log_in(session)
                session.answer(SERVERS, "1")
                session.wait_for(shown)
                session.child.sendline("4")
                self.assertEqual(session.finish(), BANNER + MENU + LOGIN + SERVERS + "1\n"
                                 + CONFIGURING + CONNECTING + shown + "4\n")
                self.assertEndedWithStatus0(session)
                calls = sudo_calls()
                self.assertLaunch(calls[0], TOR_STOP)
                connected = shown.endswith(CONNECTED_MENU)
                self.assertEqual(calls[1:], [disconnect_args(TAILS_DIGEST)] if connected else [])
                self.assertEqual(handovers_left(), [])

    def test_root_line_about_tor_stays_out_of_the_debug_output(self):
        # Catches root's line about Tor echoed among OpenVPN's lines in debug mode.
        plan_sudo({"lines": OPENVPN_LINES[:1] + [TOR_LINE] + OPENVPN_LINES[2:]})
        session = self.start("-debug")
        session.wait_for(PROMPT)
        self.log_in(session)
        session.answer(SERVERS, "1")
        session.wait_for(CONNECTED_MENU)
        session.child.sendline("4")
        self.assertEqual(session.finish(), DEBUG_LINES + BANNER + MENU + LOGIN + SERVERS + "1\n"
                         + CONFIGURING + CONNECTING + OPENVPN_LINES[0] + "\n\n." + OPENVPN_LINES[2]
                         + "\n\n." + "\n[+] Connected to Alpha VPN server.\n" + CONNECTED_HINT
                         + TOR_NOT_STARTED_CONNECTED + CONNECTED_MENU + "4\n")
        self.assertEndedWithStatus0(session)

    def test_failed_launch_in_debug_mode_shows_openvpns_lines_again(self):
        # Catches the failure details missing in debug mode, or root's status bits told
        # before them.
        plan_sudo({"lines": OPENVPN_LINES[:2], "status": 64 | 2})
        session = self.start("-debug")
        session.wait_for(PROMPT)
        self.log_in(session)
        session.answer(SERVERS, "1")
        session.wait_for(MENU)
        session.child.sendline("4")
        lines = OPENVPN_LINES[0] + "\n\n." + OPENVPN_LINES[1] + "\n\n."
        self.assertEqual(session.finish(), DEBUG_LINES + BANNER + MENU + LOGIN + SERVERS + "1\n"
                         + CONFIGURING + CONNECTING + lines + SOMETHING_WRONG + OPENVPN_LINES[0]
                         + "\n" + OPENVPN_LINES[1] + "\n\n" + TOR_NOT_STARTED + MENU + "4\n")
        self.assertEndedWithStatus0(session)


@contextmanager
def openvpn_missing():
    """/usr/sbin without openvpn, in the sandbox's mount namespace, while the block runs."""
    subprocess.run(
        "set -e; rm -rf /tmp/sbin-without-openvpn; cp -a /usr/sbin /tmp/sbin-without-openvpn; "
        "rm -f /tmp/sbin-without-openvpn/openvpn; mount --bind /tmp/sbin-without-openvpn /usr/sbin",
        shell=True, check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "/usr/sbin"], check=True)


INSTALLING = ("[-] OpenVPN is not installed.\n"
              "[+] OpenVPN will be installed using apt... this will take a while\n\n")


class InstallOpenVpn(SessionSteps):
    def test_refused_apt_update_ends_the_connect(self):
        # Catches a Connect that goes on to the launch after sudo refused "apt update", or
        # says nothing about it.
        plan_sudo({"password": "refused"})
        with openvpn_missing():
            session = self.start()
            session.wait_for(PROMPT)
            self.log_in(session)
            session.answer(SERVERS, "1")
            self.answer_sudo(session)
            session.answer(MENU, "4")
            self.assertEqual(session.finish(), BANNER + MENU + LOGIN + SERVERS + "1\n"
                             + CONFIGURING + INSTALLING + SUDO_REFUSED + NOTHING_DONE + MENU
                             + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [APT_UPDATE_ARGS])
        self.assertEqual(handovers_left(), [])

    def test_launch_installs_openvpn_before_tor_stops(self):
        # Catches an install step missing from the launch, or one that runs after Tor has
        # stopped (APT reaches its mirrors through Tor).
        plan_sudo({"says": "Reading package lists... Done\n"})
        with openvpn_missing():
            session = self.start()
            session.wait_for(PROMPT)
            self.log_in(session)
            session.answer(SERVERS, "1")
            session.answer(CONNECTED_MENU, "4")
            self.assertEqual(session.finish(), BANNER + MENU + LOGIN + SERVERS + "1\n"
                             + CONFIGURING + INSTALLING + "Reading package lists... Done\n"
                             + connected_to("Alpha", 3) + CONNECTED_MENU + "4\n")
        self.assertEndedWithStatus0(session)
        calls = sudo_calls()
        self.assertEqual(calls[0], APT_UPDATE_ARGS)
        self.assertLaunch(calls[1], "apt-get -qq install openvpn 2> /dev/null && " + TOR_STOP)
        self.assertEqual(calls[2:], [disconnect_args(TAILS_DIGEST)])


NOT_CONNECTED_CHANGED = (
    "\n[-] Not connected: /tmp/ferm.conf.back was changed behind velmo's back, so velmo does "
    "not use it. Restarting Tails restores Tails' own firewall.\n")
NOT_CONNECTED_UNPROVEN = (
    "\n[-] Not connected: velmo cannot show that /tmp/ferm.conf.back is a copy of Tails' own "
    "firewall configuration, so it does not use it. Restarting Tails restores Tails' own "
    "firewall.\n")
NOT_RESET_CHANGED = (
    "\n[-] Nothing was reset: /tmp/ferm.conf.back was changed behind velmo's back, so velmo "
    "does not install it. Restarting Tails restores Tails' own firewall.\n")
NOT_INSTALLED_CHANGED = (
    "\n[-] /tmp/ferm.conf.back was changed behind velmo's back, so it was not installed.\n")
PLANTED = "# planted: no firewall at all\n"


class NotConnected(SessionSteps):
    def test_backup_changed_after_velmo_made_it_is_used_by_nothing(self):
        # Catches a backup that another process rewrote after velmo made it being used for a
        # new rewrite, installed by Reset or by Disconnect, or changed without a word.
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        # Root installed the rewrite, as a real launch does; then the backup is replaced.
        with open(REWRITE, encoding="utf-8") as f:
            rewrite = f.read()
        with open("/etc/ferm/ferm.conf", "w", encoding="utf-8") as f:
            f.write(rewrite)
        with open(BACKUP, "w", encoding="utf-8") as f:
            f.write(PLANTED)
        mark = len(session.transcript())
        session.child.sendline("1")
        session.answer(SERVERS, "1")
        session.wait_for(CONNECTED_MENU)
        self.assertEqual(self.since(session, mark), "1\n" + SERVERS + "1\n" + CONFIGURING
                         + NOT_CONNECTED_CHANGED + CONNECTED_MENU)
        self.choose(session, "3", NOT_RESET_CHANGED + CONNECTED_MENU)
        self.choose(session, "2", NOT_INSTALLED_CHANGED + NOT_RESTORED + MENU)
        session.child.sendline("4")
        transcript = session.finish()
        self.assertTrue(transcript.endswith(MENU + "4\n" + STALE_AT_QUIT), transcript)
        self.assertEndedWithStatus0(session)
        calls = sudo_calls()
        self.assertEqual(len(calls), 2, calls)
        self.assertLaunch(calls[0], TOR_STOP)
        self.assertEqual(calls[1], disconnect_args())
        with open(BACKUP, encoding="utf-8") as f:
            self.assertEqual(f.read(), PLANTED)

    def test_backup_that_velmo_cannot_vouch_for_is_not_used(self):
        # Catches a backup from before this run, which the live firewall does not show to be
        # Tails' own, used for a rewrite.
        with open(BACKUP, "w", encoding="utf-8") as f:
            f.write(PLANTED)
        session = self.start()
        session.wait_for(PROMPT)
        self.log_in(session)
        session.answer(SERVERS, "1")
        session.answer(MENU, "4")
        self.assertEqual(session.finish(), BANNER + MENU + LOGIN + SERVERS + "1\n" + CONFIGURING
                         + NOT_CONNECTED_UNPROVEN + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [])
        self.assertFalse(os.path.exists(REWRITE))

    def test_server_name_that_tor_cannot_resolve(self):
        # Catches a host name that reaches the profile or the firewall unresolved, a lookup
        # failure that ends the session, or a message that does not say what failed.
        session = self.start()
        session.wait_for(PROMPT)
        self.log_in(session, "dora")
        session.answer("1. Named\n" + PROMPT, "1")
        session.answer(MENU, "4")
        # The sandbox's SOCKS port is microsocks, which knows no RESOLVE.
        self.assertEqual(
            session.finish(),
            BANNER + MENU + LOGIN.replace("alice", "dora") + "\n[*] Getting servers...\n\n"
            + "1. Named\n" + PROMPT + "1\n"
            + "\n[-] Not connected: could not resolve vpn.velmo.test through Tor: command not "
            "supported.\n" + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [])
        for path in (PROFILE, REWRITE, BACKUP):
            self.assertFalse(os.path.exists(path), path)



class EarlierRun(SessionSteps):
    def test_reset_after_velmo_ended_while_connected(self):
        # Catches a reset that cannot show velmo's own backup to be Tails' firewall once
        # velmo runs again (the live file is velmo's rewrite of it, installed by root), or
        # one that installs a backup that was replaced meanwhile.
        for replaced in (False, True):
            with self.subTest(backup_replaced=replaced):
                self.setUp()
                plan_sudo({"installs": True})
                first = self.start()
                first.wait_for(PROMPT)
                self.connect(first, first_time=True)
                first.child.sendintr()
                first.finish()
                self.assertEqual(first.signalstatus, signal.SIGINT)
                end_tunnel()
                self.assertFalse(os.path.exists(REWRITE))
                with open("/etc/ferm/ferm.conf", encoding="utf-8") as f:
                    self.assertIn("outerface tun0 mod owner uid-owner debian-tor", f.read())
                if replaced:
                    with open(BACKUP, "w", encoding="utf-8") as f:
                        f.write(PLANTED)
                clear_sudo_log()
                plan_sudo({"installs": True})
                second = self.start()
                second.answer(PROMPT, "3")
                second.answer(PROMPT, "4")
                if replaced:
                    self.assertEqual(second.finish(), BANNER + STALE_AT_START + MENU + "3\n"
                                     + UNPROVEN_AT_RESET + MENU + "4\n" + STALE_AT_QUIT)
                    self.assertEqual(sudo_calls(), [])
                else:
                    self.assertEqual(second.finish(),
                                     BANNER + STALE_AT_START + MENU + "3\n" + MENU + "4\n")
                    self.assertEqual(sudo_calls(), [restore_args(TAILS_DIGEST)])
                    with open("/etc/ferm/ferm.conf", encoding="utf-8") as f:
                        self.assertEqual(f.read(), tails_firewall())
                    self.assertFalse(os.path.exists(BACKUP))
                self.assertEndedWithStatus0(second)


if __name__ == "__main__":
    unittest.main(verbosity=2)
