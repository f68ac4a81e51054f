"""Hidden password entry through the real velmo, against the service stub.

Runs in the sandbox with --service fixtures/accounts.json (alice, "open sesame").
"""

import signal
import unittest

from velmo_console import (
    BANNER,
    INTERRUPTED,
    MENU,
    PROMPT,
    ConsoleTestCase,
    run_piped,
    sudo_calls,
)

WRONG_PASSWORD = "wr0ng s3cret"


class HiddenPassword(ConsoleTestCase):
    def test_password_not_echoed_and_echo_back_after_entry(self):
        # Catches the password echoed, no line end after it, or echo left off afterwards.
        session = self.start()
        session.answer(PROMPT, "1")
        session.answer("\nUsername: ", "alice")
        session.wait_for("Password: ")
        self.assertTrue(session.wait_for_echo_off(), "echo is still on at the password prompt")
        session.child.sendline(WRONG_PASSWORD)
        # The service refuses; the menu comes back and asks again.
        session.wait_for(MENU)
        self.assertTrue(session.echo_is_on(), "echo is still off after the password entry")
        session.child.sendline("4")
        transcript = session.finish()
        self.assertEndedWithStatus0(session)
        head = BANNER + MENU + "1\n\nUsername: alice\nPassword: \n"
        self.assertEqual(transcript[: len(head)], head)
        self.assertTrue(transcript.endswith(MENU + "4\n"), transcript)
        self.assertNotIn(WRONG_PASSWORD, transcript)
        self.assertNotIn("wr0ng", transcript)
        self.assertEqual(sudo_calls(), [])

    def test_refused_login_asks_for_credentials_again(self):
        # Catches a user name remembered after a refusal (no new prompt on the next Connect).
        session = self.start()
        for _ in range(2):
            session.answer(PROMPT, "1")
            session.answer("\nUsername: ", "alice")
            session.wait_for("Password: ")
            self.assertTrue(session.wait_for_echo_off())
            session.child.sendline(WRONG_PASSWORD)
        session.answer(MENU, "4")
        transcript = session.finish()
        self.assertEqual(transcript.count("\nUsername: alice\nPassword: \n"), 2)
        self.assertEndedWithStatus0(session)

    def test_ctrl_c_at_the_password_prompt_restores_echo(self):
        # Catches echo left off when the program is interrupted during the hidden entry.
        session = self.start()
        session.answer(PROMPT, "1")
        session.answer("\nUsername: ", "alice")
        session.wait_for("Password: ")
        self.assertTrue(session.wait_for_echo_off())
        session.child.send("half typ")
        session.child.sendintr()
        transcript = session.finish()
        self.assertEqual(transcript,
                         BANNER + MENU + "1\n\nUsername: alice\nPassword: " + INTERRUPTED)
        self.assertEqual(session.signalstatus, signal.SIGINT)
        self.assertTrue(session.echo_after_end, "echo is off after Ctrl+C")

    def test_password_read_plainly_from_a_pipe(self):
        # Catches a failure or a lost line when standard input is not a terminal.
        result = run_piped([], "1\nalice\n" + WRONG_PASSWORD + "\n4\n")
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stderr.decode(), "")
        head = BANNER + MENU + "\nUsername: Password: \n"
        self.assertEqual(out[: len(head)], head)
        self.assertTrue(out.endswith(MENU), out)
        self.assertNotIn(WRONG_PASSWORD, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
