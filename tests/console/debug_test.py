"""The "-debug" switch and the failure handler at the menu, through the real velmo."""

import unittest

from velmo_console import (
    BANNER,
    DEBUG_LINES,
    END_OF_INPUT,
    GENERAL_FAILURE,
    MENU,
    MENU_STATEMENT,
    PROMPT,
    ConsoleTestCase,
    failure_report,
)

# Command-line arguments and whether they turn debug output on.
ARGUMENTS = [
    ([], False),
    (["-debug"], True),
    (["-debug", "extra"], True),
    (["-debug", "-debug"], True),
    (["-DEBUG"], False),
    (["-Debug"], False),
    (["--debug"], False),
    (["debug"], False),
    (["-debug "], False),
    (["-debugx"], False),
    ([""], False),
    (["extra", "-debug"], False),
]


class DebugSwitch(ConsoleTestCase):
    def test_end_of_input_at_the_menu(self):
        # Catches a switch read from the wrong argument or too loosely, DEBUG left off,
        # wrong detail lines or line number, or a non-zero status after the failure.
        for args, debug in ARGUMENTS:
            with self.subTest(args=args):
                session = self.start(*args)
                session.end_input(PROMPT)
                if debug:
                    expected = (DEBUG_LINES + BANNER + MENU
                                + failure_report(MENU_STATEMENT, END_OF_INPUT))
                else:
                    expected = BANNER + MENU + GENERAL_FAILURE
                self.assertEqual(session.finish(), expected)
                self.assertEndedWithStatus0(session)

    def test_quit_with_debug(self):
        # Catches a non-zero status or extra output on Quit when started with "-debug".
        for args in (["-debug"], ["-debug", "extra"]):
            with self.subTest(args=args):
                session = self.start(*args)
                session.answer(PROMPT, "4")
                self.assertEqual(session.finish(), DEBUG_LINES + BANNER + MENU + "4\n")
                self.assertEndedWithStatus0(session)


if __name__ == "__main__":
    unittest.main(verbosity=2)
