"""Where the firewall stands, said at start, at Quit and at Reset, through the
real velmo on a terminal, with the recording sudo (no root command runs)."""

import os
import shutil
import subprocess
import unittest

from velmo_console import (
    BACKUP,
    BANNER,
    MENU,
    NOT_RESTORED,
    PROMPT,
    RESTORE_ARGS,
    STALE_AT_QUIT,
    STALE_AT_START,
    SUDO_QUESTION,
    UNPROVEN_AT_RESET,
    ConsoleTestCase,
    in_sandbox,
    plan_sudo,
    restore_args,
    sha256_of,
    sudo_calls,
    tails_firewall,
)

LIVE = "/etc/ferm/ferm.conf"
BACKUP_REFUSED = ("\n[-] /tmp/ferm.conf.back was changed behind velmo's back, so it was not "
                  "installed.\n")


def refused(what):
    return (f"\n[-] Nothing was reset: {BACKUP} is {what}, not velmo's copy of Tails' "
            "firewall configuration.\n")


def put_live(text):
    if not in_sandbox():
        raise RuntimeError("refusing to touch /etc/ferm outside the sandbox")
    if os.path.isdir(LIVE) and not os.path.islink(LIVE):
        os.rmdir(LIVE)
    elif os.path.lexists(LIVE):
        os.remove(LIVE)
    with open(LIVE, "w", encoding="utf-8", newline="") as f:
        f.write(text)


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

    def test_reset_installs_a_backup_from_before_only_when_roots_file_shows_it(self):
        # Catches a reset that has root install a backup that velmo did not make this run and
        # that the live firewall does not show to be Tails' own: another text, a live file
        # that another user could have written (its owner, its mode, its folder, a link), or
        # a text with a carriage return, which a rewrite could hide.
        def live_not_roots():
            os.chown(LIVE, 1000, 1000)

        def live_writable_by_all():
            os.chmod(LIVE, 0o666)

        def folder_writable_by_all():
            os.chmod("/etc/ferm", 0o777)

        def live_a_link():
            os.rename(LIVE, "/etc/ferm/tails.conf")
            os.symlink("tails.conf", LIVE)

        tails = tails_firewall()
        with_return = tails.replace("\n", "\r\n", 1)
        cases = [
            ("a copy of the live file", tails, tails, None, True),
            ("another text", tails, "# planted\n", None, False),
            ("live file not root's", tails, tails, live_not_roots, False),
            ("live file writable by all", tails, tails, live_writable_by_all, False),
            ("live folder writable by all", tails, tails, folder_writable_by_all, False),
            ("live file a link", tails, tails, live_a_link, False),
            ("a carriage return", with_return, with_return, None, False),
        ]
        for name, live, backup, weaken, vouched in cases:
            with self.subTest(name):
                self.setUp()
                put_live(live)
                os.chmod(LIVE, 0o644)
                os.chmod("/etc/ferm", 0o755)
                if weaken:
                    weaken()
                with open(BACKUP, "w", encoding="utf-8", newline="") as f:
                    f.write(backup)
                session = self.start()
                session.answer(PROMPT, "3")
                session.answer(PROMPT, "4")
                if vouched:
                    self.assertEqual(session.finish(), BANNER + MENU + "3\n" + MENU + "4\n")
                    self.assertEqual(sudo_calls(), [restore_args(sha256_of(BACKUP))])
                else:
                    self.assertEqual(session.finish(),
                                     BANNER + MENU + "3\n" + UNPROVEN_AT_RESET + MENU + "4\n")
                    self.assertEqual(sudo_calls(), [])
                self.assertEndedWithStatus0(session)
        os.chmod("/etc/ferm", 0o755)

    def test_reset_tells_when_root_refused_the_backup(self):
        # Catches a reset whose backup was swapped after velmo checked it (here while sudo
        # asks for the password), which root then refused to install, reported as done.
        put_live(tails_firewall())
        with open(BACKUP, "w", encoding="utf-8") as f:
            f.write(tails_firewall())
        digest = sha256_of(BACKUP)
        plan_sudo({"password": "accepted", "installs": True})
        session = self.start()
        session.answer(PROMPT, "3")
        session.wait_for(SUDO_QUESTION)
        with open(BACKUP, "w", encoding="utf-8") as f:
            f.write("# planted\n")
        self.assertTrue(session.wait_for_echo_off())
        session.child.sendline("admin")
        session.answer(PROMPT, "4")
        self.assertEqual(session.finish(), BANNER + MENU + "3\n" + SUDO_QUESTION + "\n"
                         + BACKUP_REFUSED + MENU + "4\n")
        self.assertEndedWithStatus0(session)
        self.assertEqual(sudo_calls(), [restore_args(digest)])
        with open(LIVE, encoding="utf-8") as f:
            self.assertEqual(f.read(), tails_firewall())


if __name__ == "__main__":
    unittest.main(verbosity=2)
