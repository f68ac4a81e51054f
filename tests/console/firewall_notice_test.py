"""Where the firewall stands, said at start, at Quit and at Reset, through the
real velmo on a terminal, with the recording sudo (no root command runs)."""

import os
import shutil
import subprocess
import unittest

from velmo_console import (
    BANNER,
    FERM_CONF,
    MENU,
    PROMPT,
    RESTORE_ARGS,
    ConsoleTestCase,
    in_sandbox,
    sudo_calls,
)

LIVE = "/etc/ferm/ferm.conf"
BACKUP = "/tmp/ferm.conf.back"
STALE_AT_START = ("[-] Tor is cut off by the firewall rule of an earlier VPN connection. "
                  "Option 3 puts Tails' firewall back.\n")
STALE_AT_QUIT = ("\n[-] velmo leaves Tor cut off by its VPN firewall rule. Start velmo again "
                 "and choose 3 to put Tails' firewall back.\n")
NOT_RESTORED = ("\n[-] Tails' own firewall configuration could not be restored: velmo has no "
                "copy of it left, and Tor stays limited to the VPN tunnel. Restarting Tails "
                "restores it.\n")


def refused(what):
    return (f"\n[-] Nothing was reset: {BACKUP} is {what}, not velmo's copy of Tails' "
            "firewall configuration.\n")


def put_live(text):
    if not in_sandbox():
        raise RuntimeError("refusing to touch /etc/ferm outside the sandbox")
    if os.path.isdir(LIVE):
        os.rmdir(LIVE)
    with open(LIVE, "w", encoding="utf-8") as f:
        f.write(text)


def tails_firewall():
    with open(FERM_CONF, encoding="utf-8") as f:
        return f.read()


def rewritten_firewall():
    """Tails' firewall with velmo's limit of Tor to the tunnel, as a launch leaves it."""
    return tails_firewall().replace("mod owner uid-owner debian-tor",
                                    "outerface tun0 mod owner uid-owner debian-tor")


class FirewallNotices(ConsoleTestCase):
    def setUp(self):
        super().setUp()
        for path in (BACKUP, "/tmp/elsewhere"):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
        subprocess.run(["ip", "link", "del", "tun0"], capture_output=True, check=False)

    def quit_at_once(self):
        session = self.start()
        session.answer(PROMPT, "4")
        transcript = session.finish()
        self.assertEndedWithStatus0(session)
        return transcript

    def test_rule_left_in_force_is_told_at_start_and_at_quit(self):
        # Catches a start or a Quit that leaves Tor cut off without a word.
        put_live(rewritten_firewall())
        self.assertEqual(self.quit_at_once(), BANNER + STALE_AT_START + MENU + "4\n" + STALE_AT_QUIT)
        self.assertEqual(sudo_calls(), [])

    def test_nothing_is_told_while_tor_is_not_cut_off(self):
        # Catches the notice shown for Tails' own firewall, for a rewrite while a tunnel is
        # up (tun0 exists), or for a firewall file that cannot be read.
        put_live(tails_firewall())
        self.assertEqual(self.quit_at_once(), BANNER + MENU + "4\n")
        put_live(rewritten_firewall())
        subprocess.run(["ip", "tuntap", "add", "dev", "tun0", "mode", "tun"], check=True)
        try:
            self.assertEqual(self.quit_at_once(), BANNER + MENU + "4\n")
        finally:
            subprocess.run(["ip", "link", "del", "tun0"], check=True)
        os.remove(LIVE)
        os.mkdir(LIVE)
        self.assertEqual(self.quit_at_once(), BANNER + MENU + "4\n")

    def test_reset_without_a_backup_says_tails_firewall_is_not_back(self):
        # Catches a reset that cannot restore and says nothing: the restore command runs
        # (it restarts the services) and the rewrite stays in force.
        put_live(rewritten_firewall())
        session = self.start()
        session.answer(PROMPT, "3")
        session.answer(PROMPT, "4")
        self.assertEqual(session.finish(), BANNER + STALE_AT_START + MENU + "3\n" + NOT_RESTORED
                         + MENU + "4\n" + STALE_AT_QUIT)
        self.assertEqual(sudo_calls(), [RESTORE_ARGS])

    def test_reset_refuses_a_backup_that_is_not_velmos_copy(self):
        # Catches a reset that has root move a link, a folder or another user's file over
        # the live configuration.
        put_live(rewritten_firewall())
        with open("/tmp/elsewhere", "w", encoding="utf-8") as f:
            f.write("# planted\n")
        plants = [
            ("a symbolic link", lambda: os.symlink("/tmp/elsewhere", BACKUP)),
            ("a directory", lambda: os.mkdir(BACKUP)),
            ("another user's file", lambda: (shutil.copy("/tmp/elsewhere", BACKUP),
                                             os.chown(BACKUP, 65534, 65534))),
        ]
        for what, plant in plants:
            with self.subTest(what):
                plant()
                session = self.start()
                session.answer(PROMPT, "3")
                session.answer(PROMPT, "4")
                self.assertEqual(session.finish(), BANNER + STALE_AT_START + MENU + "3\n"
                                 + refused(what) + MENU + "4\n" + STALE_AT_QUIT)
                self.assertEqual(sudo_calls(), [])
                self.setUp()
                with open("/tmp/elsewhere", "w", encoding="utf-8") as f:
                    f.write("# planted\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
