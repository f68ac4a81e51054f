#!/usr/bin/env python3
"""Console transcripts of logins through the real velmo binary.

Runs inside tests/harness/sandbox --service fixtures/accounts.json: velmo talks
to the HTTPS stub through microsocks with its real settings. A recording sudo
stands first on PATH, so nothing velmo might start as root ever runs.
"""

import io
import json
import os
import stat
import sys
import unittest

import pexpect

# A checkout or build tree in /tmp that the sandbox keeps visible (read-only).
KEPT_TMP = set(filter(None, os.environ.get("VELMO_KEPT_TMP", "").split("/")))


def tmp_entries():
    """What /tmp holds, but for what the sandbox kept from the host."""
    return sorted(name for name in os.listdir("/tmp") if name not in KEPT_TMP)


VELMO = os.environ["VELMO_BINARY"]
SOURCE_DIR = os.environ["VELMO_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "console"))
from velmo_texts import GENERAL_FAILURE as FAILURE, MENU, PROMPT  # noqa: E402
API_KEY = os.environ["VELMO_TEST_API_KEY"]
SANDBOX_DIR = os.environ["SANDBOX_DIR"]
FAKE_BIN = os.path.join(SANDBOX_DIR, "api-fake-bin")
SUDO_LOG = os.path.join(SANDBOX_DIR, "api-sudo.log")

BANNER = (
    "                \n"
    "    __      ________ _      __  __  ____\n"
    "    \\ \\    / /  ____| |    |  \\/  |/ __ \\\n"
    "     \\ \\  / /| |__  | |    | \\  / | |  | |\n"
    "      \\ \\/ / |  __| | |    | |\\/| | |  | |\n"
    "       \\  /  | |____| |____| |  | | |__| |\n"
    "        \\/   |______|______|_|  |_|\\____/\n"
    "        _        _ _                         _ _         _\n"
    " __ _  | |_ __ _(_) |___ __ ___ __ _ _    __| (_)___ _ _| |_\n"
    "/ _` | |  _/ _` | | (_-< \\ V / '_ \\ ' \\  / _| | / -_) ' \\  _|\n"
    "\\__,_|  \\__\\__,_|_|_/__/  \\_/| .__/_||_| \\__|_|_\\___|_||_\\__|\n"
    "                             |_|\n"
    "V1.5\n"
    "\n"
    "\n"
)
AUTHENTICATING = "\n[*] Authenticating, please wait... \n"
AUTHENTICATED = "[+] Authentication successful.\n"
REFUSAL = (
    "[-] Could not communicate with server, wrong credentials or could not connect to server.\n"
)
GETTING = "\n[*] Getting servers...\n\n"
UNKNOWN = (
    "\n[-] Unknown option, please enter a number that corresponts to one of the options above.\n"
)

# Logs its arguments as one JSON line and runs nothing: it answers as sudo does
# for a password that it did not accept.
FAKE_SUDO = """#!/usr/bin/env python3
import json, sys
with open(%r, "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
sys.exit(1)
""" % SUDO_LOG


def session_line(statement):
    """Line of the session loop's source that holds `statement` (for "Error on line")."""
    with open(os.path.join(SOURCE_DIR, "client", "session", "run.cpp"), encoding="utf-8") as f:
        numbers = [n for n, line in enumerate(f, start=1) if statement in line]
    assert len(numbers) == 1, f"{statement!r} is on lines {numbers}"
    return numbers[0]


class Login(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        # These tests empty /tmp: never on a host, only in the sandbox, whose
        # root file system is read-only and whose /tmp is its own.
        if not os.statvfs("/").f_flag & os.ST_RDONLY:
            raise RuntimeError("run inside tests/harness/sandbox --service")
        os.makedirs(FAKE_BIN, exist_ok=True)
        sudo = os.path.join(FAKE_BIN, "sudo")
        with open(sudo, "w", encoding="utf-8") as f:
            f.write(FAKE_SUDO)
        os.chmod(sudo, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        if os.path.exists(SUDO_LOG):
            os.remove(SUDO_LOG)
        for name in tmp_entries():
            path = os.path.join("/tmp", name)
            if os.path.isfile(path) or os.path.islink(path):
                os.remove(path)
        self.log = io.StringIO()
        env = dict(os.environ)
        env["PATH"] = FAKE_BIN + ":" + env.get("PATH", "/usr/bin:/bin")
        self.child = None
        self.env = env

    def tearDown(self):
        if self.child is not None and self.child.isalive():
            self.child.close(force=True)

    def start(self, *args):
        # Through env, so that pexpect never splits a path that holds a space.
        self.child = pexpect.spawn("/usr/bin/env", [VELMO, *args], env=self.env, encoding="utf-8",
                                   codec_errors="strict", timeout=60, dimensions=(50, 200))
        self.child.logfile_read = self.log

    def wait_for(self, text):
        self.child.expect_exact(text.replace("\n", "\r\n"))

    def answer(self, prompt, line):
        self.wait_for(prompt)
        self.child.sendline(line)

    def log_in(self, username, password):
        self.answer(MENU, "1")
        self.answer("\nUsername: ", username)
        self.wait_for("Password: ")
        # Typed only once echo is off, as a person would type after the prompt.
        self.assertTrue(self.child.waitnoecho(timeout=30))
        self.child.sendline(password)

    def finish(self):
        self.child.expect(pexpect.EOF)
        self.child.close()
        self.assertIsNone(self.child.signalstatus)
        self.assertEqual(self.child.exitstatus, 0)
        return self.log.getvalue().replace("\r\n", "\n")

    def assertNoSecret(self, transcript, password):
        for secret in (API_KEY, password, "/query/"):
            self.assertNotIn(secret, transcript)

    def assertNothingRanAsRoot(self):
        self.assertFalse(os.path.exists(SUDO_LOG), "velmo called sudo")

    # Catches a refused login that ends the session, prints more or other than the
    # refusal message, or echoes the password; the menu must come back.
    def test_refused_login_returns_to_the_menu(self):
        self.start()
        self.log_in("alice", "wrong horse")
        self.answer(MENU, "4")
        transcript = self.finish()
        self.assertEqual(
            transcript,
            BANNER + MENU + "1\n" + "\nUsername: alice\n" + "Password: \n"
            + AUTHENTICATING + REFUSAL + MENU + "4\n")
        self.assertNoSecret(transcript, "wrong horse")
        self.assertEqual(tmp_entries(), [])
        self.assertNothingRanAsRoot()

    # Catches an accepted login that does not go on to unpack the bundle into
    # /tmp/ and list the servers in the service's order, or whose chosen record
    # does not reach the preparation (which refuses this one before anything runs).
    def test_accepted_login_lists_servers_and_hands_on_the_choice(self):
        self.start()
        self.log_in("carol", "correct horse battery")
        self.answer(PROMPT, "7")
        self.answer(UNKNOWN + PROMPT, "2")
        transcript = self.finish()
        self.assertEqual(
            transcript,
            BANNER + MENU + "1\n" + "\nUsername: carol\n" + "Password: \n"
            + AUTHENTICATING + AUTHENTICATED + GETTING
            + "1. Reykjavik\n2. Broken\n" + PROMPT + "7\n" + UNKNOWN + PROMPT + "2\n"
            + FAILURE)
        self.assertNoSecret(transcript, "correct horse battery")
        files = {}
        for name in tmp_entries():
            with open(os.path.join("/tmp", name), encoding="utf-8") as f:
                files[name] = f.read()
        self.assertEqual(files, {
            "ca.crt": "-----BEGIN CERTIFICATE-----\ntest CA for carol\n-----END CERTIFICATE-----\n",
            "carol.crt":
                "-----BEGIN CERTIFICATE-----\ncertificate of carol\n-----END CERTIFICATE-----\n",
            "carol.key": "-----BEGIN PRIVATE KEY-----\nkey of carol\n-----END PRIVATE KEY-----\n",
        })
        self.assertNothingRanAsRoot()
        with open(os.path.join(SANDBOX_DIR, "service.log"), encoding="utf-8") as f:
            paths = [json.loads(line)["path"] for line in f][-3:]
        prefix = "/v1/" + API_KEY + "/query/"
        credentials = "username/carol/password/correct%20horse%20battery.json"
        self.assertEqual(paths, [prefix + "checksession/" + credentials,
                                 prefix + "getuserkeys/dapp/true/" + credentials,
                                 prefix + "serversdetail/" + credentials])

    # Catches a transport failure whose debug report shows the request URL, the
    # API key or the password.
    def test_transport_failure_in_debug_mode_gives_no_secret_away(self):
        self.start("-debug")
        self.log_in("redirect-ftp", "pa/ss#word")
        transcript = self.finish()
        description = "API request failed: Unsupported protocol"
        line = session_line("get_token(username, password)")
        self.assertEqual(
            transcript,
            "\nDEBUG\n" + BANNER + MENU + "1\n" + "\nUsername: redirect-ftp\n" + "Password: \n"
            + AUTHENTICATING + description + "\n"
            + f"Error on line {line} TransportError {description}\n" + FAILURE)
        self.assertNoSecret(transcript, "pa/ss#word")
        self.assertNotIn("pa%2Fss%23word", transcript)
        self.assertNothingRanAsRoot()

    # Catches text from the service that reaches the terminal with its control
    # sequences: names that clear the screen, set the window title, hide text or
    # move the cursor, and a failure description that quotes such a name.
    def test_control_sequences_from_the_service_are_shown_escaped(self):
        self.start("-debug")
        self.log_in("painter", "pw")
        self.answer(PROMPT, "6")
        transcript = self.finish()
        servers = (
            "1. \\x1b[2J\\x1b[HClear\n"
            "2. Title\\x1b]0;owned\\x07\n"
            "3. \\x1b[8mHidden\\x1b[0m\n"
            "4. Cursor\\u009b2A\\x0d\n"
            "5. Z\u00fcrich \u6771\u4eac \U0001f680\n"
            "6. \\x1b]0;owned\\x07Notice\n"
        )
        description = "serversdetail: the entry of \\x1b]0;owned\\x07Notice is not an object"
        line = session_line("get_server(username, password)")
        self.assertEqual(
            transcript,
            "\nDEBUG\n" + BANNER + MENU + "1\n" + "\nUsername: painter\n" + "Password: \n"
            + AUTHENTICATING + AUTHENTICATED + GETTING + servers + PROMPT + "6\n"
            + description + "\n" + f"Error on line {line} ProtocolError {description}\n"
            + FAILURE)
        for control in ("\x1b", "\x07", "\x9b"):
            self.assertNotIn(control, transcript)
        self.assertNothingRanAsRoot()

    # Catches an answer over the size limit that does not end the session
    # through the one failure handler, or whose report does not name the
    # operation.
    def test_oversized_answer_ends_the_session_through_the_failure_handler(self):
        self.start("-debug")
        self.log_in("oversized-gzip-servers", "pw")
        transcript = self.finish()
        description = "serversdetail: the answer is larger than 1 MiB"
        line = session_line("get_server(username, password)")
        self.assertEqual(
            transcript,
            "\nDEBUG\n" + BANNER + MENU + "1\n" + "\nUsername: oversized-gzip-servers\n"
            + "Password: \n" + AUTHENTICATING + AUTHENTICATED + GETTING
            + description + "\n" + f"Error on line {line} ProtocolError {description}\n"
            + FAILURE)
        self.assertNothingRanAsRoot()


if __name__ == "__main__":
    unittest.main(verbosity=2)
