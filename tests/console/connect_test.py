"""The connected menu, reached through a real Connect against the service stub.

Runs in the sandbox with --service fixtures/accounts.json. The recording sudo
stands in for OpenVPN: for the launch command it prints a few log lines with
"Initialization Sequence Completed"; it never runs anything.
"""

import unittest

from velmo_console import (
    BANNER,
    CONNECTED_MENU,
    DISCONNECT_ARGS,
    MENU,
    PROMPT,
    RESTORE_ARGS,
    TOR_START_ARGS,
    TOR_STOP_ARGS,
    ConsoleTestCase,
    sudo_calls,
    use_tails_firewall_configuration,
)

# A server name that would clear the screen, set the window title and hide
# what follows, as the console must show it.
PAINTER_SERVER_SHOWN = "\\x1b[2J\\x1b]0;owned\\x07Alpha\\u009b8m"

PASSWORD = "open sesame"


def is_launch(args):
    return (len(args) == 3 and args[:2] == ["bash", "-c"]
            and " && openvpn --config /tmp/config.ovpn --askpass " in args[2])


class ConnectedMenu(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        use_tails_firewall_configuration()

    def connect(self, session, first_time):
        """Answers 1 at the menu prompt just shown, logs in when asked, picks the one server
        and waits for the connected menu."""
        session.child.sendline("1")
        if first_time:
            session.answer("\nUsername: ", "alice")
            session.wait_for("Password: ")
            self.assertTrue(session.wait_for_echo_off())
            session.child.sendline(PASSWORD)
        session.wait_for("1. Alpha\n")
        session.answer(PROMPT, "1")
        session.wait_for(CONNECTED_MENU)

    def test_disconnect_and_quit_while_connected(self):
        # Catches a wrong connected menu, a wrong disconnect command, [CONNECTED] kept after
        # Disconnect, credentials asked again, Quit while connected not disconnecting first,
        # or a launch without Tor stopped before it and started after it.
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        self.assertTrue(session.transcript().endswith(CONNECTED_MENU))
        calls = sudo_calls()
        self.assertEqual(len(calls), 3, calls)
        self.assertEqual(calls[0], TOR_STOP_ARGS)
        self.assertTrue(is_launch(calls[1]), calls)
        self.assertEqual(calls[2], TOR_START_ARGS)

        session.child.sendline("2")
        session.wait_for(MENU)
        self.assertTrue(session.transcript().endswith(CONNECTED_MENU + "2\n" + MENU))
        self.assertEqual(sudo_calls()[3:], [DISCONNECT_ARGS])

        # A second Connect uses the remembered credentials: no prompts.
        self.connect(session, first_time=False)
        calls = sudo_calls()
        self.assertEqual(len(calls), 7, calls)
        self.assertEqual(calls[4], TOR_STOP_ARGS)
        self.assertTrue(is_launch(calls[5]), calls)
        self.assertEqual(calls[6], TOR_START_ARGS)

        session.child.sendline("4")
        transcript = session.finish()
        self.assertTrue(transcript.endswith(CONNECTED_MENU + "4\n"), transcript)
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls()[7:], [DISCONNECT_ARGS])
        self.assertEqual(transcript.count("Username: "), 1)
        self.assertTrue(transcript.startswith(BANNER + MENU + "1\n\nUsername: alice\nPassword: \n"))
        self.assertNotIn(PASSWORD, transcript)

    def test_reset_while_connected_keeps_connected(self):
        # Catches option 3 clearing CONNECTED or running the disconnect command.
        session = self.start()
        session.wait_for(PROMPT)
        self.connect(session, first_time=True)
        session.child.sendline("3")
        session.wait_for(CONNECTED_MENU)
        self.assertTrue(session.transcript().endswith(CONNECTED_MENU + "3\n" + CONNECTED_MENU))
        self.assertEqual(sudo_calls()[3:], [RESTORE_ARGS])
        session.child.sendline("4")
        transcript = session.finish()
        self.assertTrue(transcript.endswith(CONNECTED_MENU + "3\n" + CONNECTED_MENU + "4\n"))
        self.assertEqual(sudo_calls()[3:], [RESTORE_ARGS, DISCONNECT_ARGS])
        self.assertEndedWithStatus0(session)

    def test_server_name_is_shown_with_its_controls_made_visible(self):
        # Catches control sequences in a server name from the service reaching the terminal:
        # in the list, and in the monitor's connecting and connected messages.
        session = self.start()
        session.answer(PROMPT, "1")
        session.answer("\nUsername: ", "painter")
        session.wait_for("Password: ")
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendline(PASSWORD)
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
            + "\n[+] Configuring VPN settings.\n" + "[+] Configuring firewall.\n\n"
            + "\r[+] Connecting to " + PAINTER_SERVER_SHOWN + " VPN server\n" + "..."
            + "\n[+] Connected to " + PAINTER_SERVER_SHOWN + " VPN server.\n"
            + "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the program.\n"
            + CONNECTED_MENU + "4\n")
        for control in ("\x1b", "\x07", "\x9b"):
            self.assertNotIn(control, transcript)


if __name__ == "__main__":
    unittest.main(verbosity=2)
