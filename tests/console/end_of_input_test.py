"""End of input at the credential prompts, through the real velmo on a terminal."""

import unittest

from velmo_console import (
    BANNER,
    DEBUG_LINES,
    END_OF_INPUT,
    GENERAL_FAILURE,
    MENU,
    PASSWORD_STATEMENT,
    PROMPT,
    USERNAME_STATEMENT,
    ConsoleTestCase,
    failure_report,
    sudo_calls,
)


class EndOfInput(ConsoleTestCase):
    def test_at_the_username_prompt(self):
        # Catches end of input at "Username: " not reported, reported at the wrong line,
        # or ending the program with a non-zero status.
        for debug in (False, True):
            with self.subTest(debug=debug):
                session = self.start(*(["-debug"] if debug else []))
                session.answer(PROMPT, "1")
                session.end_input("\nUsername: ")
                report = (failure_report(USERNAME_STATEMENT, END_OF_INPUT) if debug
                          else GENERAL_FAILURE)
                self.assertEqual(
                    session.finish(),
                    (DEBUG_LINES if debug else "") + BANNER + MENU + "1\n\nUsername: " + report)
                self.assertEndedWithStatus0(session)
                self.assertTrue(session.echo_after_end)

    def test_at_the_password_prompt(self):
        # Catches end of input at the hidden prompt leaving echo off, a missing line end
        # after the entry, or a wrong report.
        for debug in (False, True):
            with self.subTest(debug=debug):
                session = self.start(*(["-debug"] if debug else []))
                session.answer(PROMPT, "1")
                session.answer("\nUsername: ", "alice")
                session.wait_for("Password: ")
                self.assertTrue(session.wait_for_echo_off())
                session.child.sendeof()
                report = (failure_report(PASSWORD_STATEMENT, END_OF_INPUT) if debug
                          else GENERAL_FAILURE)
                self.assertEqual(
                    session.finish(),
                    (DEBUG_LINES if debug else "") + BANNER + MENU
                    + "1\n\nUsername: alice\nPassword: \n" + report)
                self.assertEndedWithStatus0(session)
                self.assertTrue(session.echo_after_end)
        self.assertEqual(sudo_calls(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
