"""Banner, main menu, menu answers and Quit, through the real velmo on a terminal."""

import signal
import unittest

from velmo_console import (
    BANNER,
    GENERAL_FAILURE,
    INTERRUPTED,
    MENU,
    NOTHING_DONE,
    PROMPT,
    RESTORE_ARGS,
    SUDO_CANCELLED,
    SUDO_QUESTION,
    SUDO_REFUSED,
    UNKNOWN_OPTION,
    ConsoleTestCase,
    plan_sudo,
    sudo_calls,
)

REJECTED_ANSWERS = ["0", "00", "5", "9" * 30, "", " 1", "1 ", "+1", "-1", "1.0", "one"]


class Menu(ConsoleTestCase):
    def test_banner_menu_and_quit(self):
        # Catches a changed banner or menu line, output before the banner, or a non-zero Quit.
        session = self.start()
        session.answer(PROMPT, "4")
        self.assertEqual(session.finish(), BANNER + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [])

    def test_rejected_answers_repeat_the_prompt(self):
        # Catches an answer wrongly accepted (sign, space, point, overflow) or a changed message.
        session = self.start()
        expected = BANNER + MENU
        for answer in REJECTED_ANSWERS:
            session.answer(PROMPT, answer)
            expected += answer + "\n" + UNKNOWN_OPTION + PROMPT
        session.answer(PROMPT, "4")
        expected += "4\n"
        self.assertEqual(session.finish(), expected)
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [])

    def test_leading_zeros_choose_reset_and_quit(self):
        # Catches leading zeros rejected or read as another number.
        session = self.start()
        session.answer(PROMPT, "003")
        session.answer(PROMPT, "004")
        self.assertEqual(session.finish(), BANNER + MENU + "003\n" + MENU + "004\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [RESTORE_ARGS])

    def test_leading_zero_chooses_connect(self):
        # Catches "01" not taken as Connect.
        session = self.start()
        session.answer(PROMPT, "01")
        session.end_input("\nUsername: ")
        self.assertEqual(session.finish(), BANNER + MENU + "01\n\nUsername: " + GENERAL_FAILURE)
        self.assertEndedWithStatus0(session)

    def test_disconnect_while_not_connected_shows_the_menu_again(self):
        # Catches disconnect (or its "not connected" message) run for 2 while not connected.
        session = self.start()
        session.answer(PROMPT, "2")
        session.answer(PROMPT, "4")
        self.assertEqual(session.finish(), BANNER + MENU + "2\n" + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [])

    def test_reset_runs_the_restore_command(self):
        # Catches a changed restore command, a message around it, or CONNECTED changed by it.
        session = self.start()
        session.answer(PROMPT, "3")
        session.answer(PROMPT, "3")
        session.answer(PROMPT, "4")
        self.assertEqual(session.finish(), BANNER + MENU + "3\n" + MENU + "3\n" + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [RESTORE_ARGS, RESTORE_ARGS])

    def test_reset_refused_by_sudo_says_nothing_was_done(self):
        # Catches a password that sudo did not accept taken for a reset that ran (no word, or
        # a restore reported), or the session ended by it.
        plan_sudo({"password": "refused"})
        session = self.start()
        session.answer(PROMPT, "3")
        session.wait_for(SUDO_QUESTION)
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendline("not the password")
        session.answer(PROMPT, "4")
        self.assertEqual(session.finish(),
                         BANNER + MENU + "3\n" + SUDO_REFUSED + NOTHING_DONE + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [RESTORE_ARGS])

    def test_ctrl_c_at_sudos_question_only_cancels_the_reset(self):
        # Catches Ctrl+C at sudo's question ending velmo (it reached velmo too), or velmo
        # acting on it later, at the next prompt.
        plan_sudo({"password": "refused"})
        session = self.start()
        session.answer(PROMPT, "3")
        session.wait_for(SUDO_QUESTION)
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendintr()
        session.answer(MENU, "3")
        session.answer(MENU, "4")
        self.assertEqual(session.finish(), BANNER + MENU + "3\n" + SUDO_CANCELLED + NOTHING_DONE
                         + MENU + "3\n" + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [RESTORE_ARGS, RESTORE_ARGS])

    def test_ctrl_c_while_root_restores_ends_velmo_once_root_is_done(self):
        # Catches a restore cut short by Ctrl+C, or a Ctrl+C during it that velmo forgets
        # (the session going on as if the key had not been pressed).
        plan_sudo({"says": "Restarting ferm firewall: ferm.\n", "busy": 2,
                   "then_says": "Restarting Tor daemon: tor.\n"})
        session = self.start()
        session.answer(PROMPT, "3")
        session.interrupt("Restarting ferm firewall: ferm.\n")
        # "^C" is the terminal's echo; root's shell ignores the key and finishes first.
        self.assertEqual(session.finish(), BANNER + MENU + "3\nRestarting ferm firewall: ferm.\n^C"
                         + "Restarting Tor daemon: tor.\n" + INTERRUPTED)
        self.assertEqual(session.signalstatus, signal.SIGINT)
        self.assertEqual(sudo_calls(), [RESTORE_ARGS])

    def test_ctrl_c_at_the_menu_is_not_caught(self):
        # Catches an interrupt turned into a failure report and exit status 0, or ending
        # without a word on the error stream.
        session = self.start()
        session.interrupt(PROMPT)
        # "^C" is the terminal's own echo of the interrupt character.
        self.assertEqual(session.finish(), BANNER + MENU + "^C" + INTERRUPTED)
        self.assertEqual(session.signalstatus, signal.SIGINT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
