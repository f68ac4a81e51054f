"""The failure handler for failures inside the operations that a Connect calls.

Runs in the sandbox with --service fixtures/accounts.json: alice connects
normally; mallory's login is accepted with an answer that holds no token.
"""

import os
import re
import unittest

from velmo_console import (
    BANNER,
    CONNECTED_MENU,
    DEBUG_LINES,
    END_OF_INPUT,
    GENERAL_FAILURE,
    MENU,
    PROMPT,
    ConsoleTestCase,
    failure_report,
    is_launch,
    plan_sudo,
    session_line,
    sudo_calls,
    use_tails_firewall_configuration,
)


class FailureHandler(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        use_tails_firewall_configuration()

    def log_in(self, session, username, password):
        session.answer(PROMPT, "1")
        session.answer("\nUsername: ", username)
        session.wait_for("Password: ")
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendline(password)

    def test_failure_inside_authentication(self):
        # Catches a wrong line number for a failure raised inside a called operation, detail
        # lines without debug, the password in the report, or a non-zero status.
        for debug in (False, True):
            with self.subTest(debug=debug):
                session = self.start(*(["-debug"] if debug else []))
                self.log_in(session, "mallory", "Pa55 word")
                transcript = session.finish()
                self.assertEndedWithStatus0(session)
                head = ((DEBUG_LINES if debug else "") + BANNER + MENU
                        + "1\n\nUsername: mallory\nPassword: \n")
                self.assertEqual(transcript[: len(head)], head)
                self.assertTrue(transcript.endswith("\n" + GENERAL_FAILURE), transcript)
                self.assertNotIn("Pa55", transcript)
                lines = transcript.split("\n")
                if debug:
                    description = lines[-4]
                    self.assertTrue(description)
                    self.assertRegex(
                        lines[-3],
                        "^Error on line %d [A-Za-z]+ %s$" % (
                            session_line("get_token(username, password)"),
                            re.escape(description)))
                else:
                    self.assertNotIn("Error on line", transcript)
                self.assertEqual(sudo_calls(), [])

    def test_failure_during_a_second_connect_leaves_the_tunnel_up(self):
        # Catches a failure handler that disconnects or restores the firewall, or a wrong
        # line for end of input at the server list's prompt.
        session = self.start("-debug")
        self.log_in(session, "alice", "open sesame")
        session.wait_for("1. Alpha\n")
        session.answer(PROMPT, "1")
        session.wait_for(CONNECTED_MENU)
        session.child.sendline("1")
        session.wait_for("1. Alpha\n")
        session.end_input(PROMPT)
        transcript = session.finish()
        self.assertEndedWithStatus0(session)
        self.assertTrue(
            transcript.endswith(
                "1. Alpha\n" + PROMPT
                + failure_report("get_server(username, password)", END_OF_INPUT)),
            transcript)
        self.assertEqual(transcript.count("Username: "), 1)
        calls = sudo_calls()
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(is_launch(calls[0]), calls)

    def test_failure_inside_the_launch_removes_the_handover(self):
        # Catches a wrong line for a failure in the monitor, or the passphrase hand-over left
        # behind when the launch fails with an exception.
        plan_sudo({"lines": ["2024-01-01 00:00:00 OpenVPN \udcff"]})
        session = self.start("-debug")
        self.log_in(session, "alice", "open sesame")
        session.answer("1. Alpha\n" + PROMPT, "1")
        transcript = session.finish()
        self.assertEndedWithStatus0(session)
        self.assertTrue(
            transcript.endswith(
                "\r[+] Connecting to Alpha VPN server\n"
                + failure_report("connect(server, password)",
                                 "read command output: not UTF-8 text", "ProtocolError")),
            transcript)
        self.assertEqual([name for name in os.listdir("/tmp")
                          if re.fullmatch(r"velmo-[A-Za-z0-9]{16}", name)], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
