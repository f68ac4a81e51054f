"""Drives the real velmo binary through a pseudo-terminal for the console tests.

Every script that imports this runs inside tests/harness/sandbox: the recording
sudo below is put first on PATH, so no command velmo starts ever reaches the
real sudo.
"""

import io
import json
import os
import shutil
import stat
import subprocess
import unittest

import pexpect

VELMO = os.environ["VELMO_BINARY"]
SOURCE_DIR = os.environ["VELMO_SOURCE_DIR"]
FERM_CONF = os.environ["VELMO_FERM_CONF"]
HERE = os.path.dirname(os.path.abspath(__file__))

# What the console shows from the start of a session: the banner, then one more
# line end from printing it, so "V1.5" is followed by two empty lines.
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
PROMPT = "\n>> "
MENU = (
    "\nWhat do you want to do?\n"
    "1. Connect.\n"
    "3. Reset firewall settings.\n"
    "4. Quit.\n" + PROMPT
)
CONNECTED_MENU = (
    "\nWhat do you want to do? [CONNECTED]\n"
    "1. Connect.\n"
    "2. Disconnect.\n"
    "3. Reset firewall settings.\n"
    "4. Quit.\n" + PROMPT
)
UNKNOWN_OPTION = (
    "\n[-] Unknown option, please enter a number that corresponts to one of the options above.\n"
)
GENERAL_FAILURE = "[-] Something went wrong during execution. Did you lose internet access?\n"
END_OF_INPUT = "read standard input: end of file"
# The launcher's line on the error stream (the same terminal) after Ctrl+C.
INTERRUPTED = "\nvelmo: interrupted\n"
DEBUG_LINES = "\nDEBUG\n"

RESTORE_ARGS = [
    "bash",
    "-c",
    "mv /tmp/ferm.conf.back /etc/ferm/ferm.conf; /etc/init.d/network-manager restart; "
    "/etc/init.d/ferm restart; /etc/init.d/tor restart",
]
DISCONNECT_ARGS = [
    "bash",
    "-c",
    "killall openvpn; mv /tmp/ferm.conf.back /etc/ferm/ferm.conf; "
    "/etc/init.d/network-manager restart; /etc/init.d/ferm restart; /etc/init.d/tor restart",
]
# Around a launch: Tor stops before it, closing its connections on the physical
# link, and starts again after it.
TOR_STOP_ARGS = ["bash", "-c", "/etc/init.d/tor stop"]
TOR_START_ARGS = ["bash", "-c", "/etc/init.d/tor start"]

FAKE_BIN = "/tmp/velmo-console-bin"
SUDO_LOG = "/tmp/velmo-console-sudo.log"

# A stand-in for sudo that never runs anything: it appends its arguments to
# SUDO_LOG as one JSON line. For the launch command it plays OpenVPN: a few log
# lines, the success line, and a short life afterwards. VELMO_FAKE_SUDO_SAYS
# is printed first, VELMO_FAKE_SUDO_STATUS is its exit status.
FAKE_SUDO = r"""#!/usr/bin/env python3
import json, os, sys, time
args = sys.argv[1:]
with open(os.environ["VELMO_FAKE_SUDO_LOG"], "a") as log:
    log.write(json.dumps(args) + "\n")
says = os.environ.get("VELMO_FAKE_SUDO_SAYS", "")
if says:
    sys.stdout.write(says)
    sys.stdout.flush()
if len(args) == 3 and args[:2] == ["bash", "-c"] and "openvpn --config " in args[2]:
    for line in ["OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] (stand-in)",
                 "TUN/TAP device tun0 opened",
                 "Initialization Sequence Completed"]:
        print("2024-01-01 00:00:00 " + line, flush=True)
    time.sleep(2)
sys.exit(int(os.environ.get("VELMO_FAKE_SUDO_STATUS", "0")))
"""


def in_sandbox():
    """True inside tests/harness/sandbox: private /tmp and a read-only root."""
    if os.environ.get("SANDBOX_DIR") is None:
        return False
    with open("/proc/1/cmdline", "rb") as f:
        return b"harness/sandbox" in f.read()


def install_recording_sudo():
    """Puts the recording sudo at FAKE_BIN and empties its log."""
    if not in_sandbox():
        raise RuntimeError("the console tests run only inside tests/harness/sandbox")
    os.makedirs(FAKE_BIN, exist_ok=True)
    path = os.path.join(FAKE_BIN, "sudo")
    with open(path, "w", encoding="utf-8") as f:
        f.write(FAKE_SUDO)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    clear_sudo_log()


def clear_sudo_log():
    with open(SUDO_LOG, "w", encoding="utf-8"):
        pass


def sudo_calls():
    """The argument lists the recording sudo was called with, in order."""
    with open(SUDO_LOG, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def velmo_environment(**extra):
    env = dict(os.environ)
    env["PATH"] = FAKE_BIN + ":" + env.get("PATH", "/usr/bin:/bin")
    env["VELMO_FAKE_SUDO_LOG"] = SUDO_LOG
    env.update(extra)
    return env


def session_line(statement):
    """Line number in the session loop's source of the one line holding `statement`."""
    path = os.path.join(SOURCE_DIR, "client", "session", "run.cpp")
    with open(path, encoding="utf-8") as f:
        numbers = [n for n, line in enumerate(f, start=1) if statement in line]
    if len(numbers) != 1:
        raise AssertionError(f"{statement!r} is on lines {numbers} of {path}, not on one line")
    return numbers[0]


def failure_report(statement, description, kind="InputEnded"):
    """What the failure handler prints in debug mode for a failure at `statement`."""
    return (
        f"{description}\n"
        f"Error on line {session_line(statement)} {kind} {description}\n" + GENERAL_FAILURE
    )


MENU_STATEMENT = "get_input(4)"
USERNAME_STATEMENT = 'read_line("\\nUsername: ")'
PASSWORD_STATEMENT = 'read_hidden_line("Password: ")'


class Session:
    """One velmo run on a pseudo-terminal, with everything it showed recorded.

    Each answer is typed only after its prompt has appeared, so the terminal's
    echo of it stands right behind the prompt and the transcript is exact.
    """

    def __init__(self, *args, env=None):
        self.log = io.StringIO()
        # Through env, so that pexpect never splits a path that holds a space.
        self.child = pexpect.spawn(
            "/usr/bin/env",
            [VELMO, *args],
            env=env or velmo_environment(),
            encoding="utf-8",
            codec_errors="strict",
            timeout=60,
            dimensions=(50, 200),
        )
        self.child.logfile_read = self.log
        self.exitstatus = None
        self.signalstatus = None

    def wait_for(self, text):
        """Waits until velmo has shown `text`; "\n" in it matches the terminal's "\r\n"."""
        self.child.expect_exact(text.replace("\n", "\r\n"))

    def answer(self, prompt, line):
        self.wait_for(prompt)
        self.child.sendline(line)

    def end_input(self, prompt):
        """Ctrl+D on an empty line once `prompt` shows."""
        self.wait_for(prompt)
        self.child.sendeof()

    def interrupt(self, prompt):
        """Ctrl+C once `prompt` shows."""
        self.wait_for(prompt)
        self.child.sendintr()

    def echo_is_on(self):
        """Whether the terminal echoes typed characters (read through the master side)."""
        return self.child.getecho()

    def wait_for_echo_off(self):
        return self.child.waitnoecho(timeout=30)

    def finish(self):
        """Waits for velmo to end; returns the transcript with the terminal's
        "\\r\\n" turned back into "\\n" (a lone "\\r" stays)."""
        self.child.expect(pexpect.EOF)
        self.echo_after_end = self.child.getecho()
        self.child.close()
        self.exitstatus = self.child.exitstatus
        self.signalstatus = self.child.signalstatus
        return self.transcript()

    def transcript(self):
        return self.log.getvalue().replace("\r\n", "\n")

    def close(self):
        if self.child.isalive():
            self.child.close(force=True)


class ConsoleTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        install_recording_sudo()
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.close()

    def start(self, *args, **kwargs):
        session = Session(*args, **kwargs)
        self.sessions.append(session)
        return session

    def assertEndedWithStatus0(self, session):
        self.assertIsNone(session.signalstatus, "velmo was ended by a signal")
        self.assertEqual(session.exitstatus, 0)


def run_piped(args, stdin_text, env=None):
    """velmo with standard input and output on pipes, not a terminal."""
    return subprocess.run(
        [VELMO] + list(args),
        input=stdin_text.encode(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env or velmo_environment(),
        timeout=120,
        check=False,
    )


def use_tails_firewall_configuration():
    """Puts the Tails-like ferm configuration at /etc/ferm/ferm.conf (a scratch copy in the
    sandbox)."""
    if not in_sandbox():
        raise RuntimeError("refusing to touch /etc/ferm outside the sandbox")
    shutil.copyfile(FERM_CONF, "/etc/ferm/ferm.conf")

