"""Drives the real velmo binary through a pseudo-terminal for the console tests.

Every script that imports this runs inside tests/harness/sandbox: the recording
sudo below is put first on PATH, so no command velmo starts ever reaches the
real sudo.
"""

import hashlib
import io
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import time
import unittest

import pexpect

from velmo_texts import (  # noqa: F401 - for the tests, with this module's own
    CONNECTED_MENU, GENERAL_FAILURE, MENU, NOT_RESTORED, NOTHING_DONE, PROMPT, REWRITE_CHANGED,
    SOMETHING_WRONG, STALE_AT_QUIT, STALE_AT_START, SUDO_QUESTION, TOR_HELD_BY_A_DEAD_TUNNEL,
    TUNNEL_ENDED, UNPROVEN_AT_RESET)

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
UNKNOWN_OPTION = (
    "\n[-] Unknown option, please enter a number that corresponts to one of the options above.\n"
)
END_OF_INPUT = "read standard input: end of file"
# The launcher's line on the error stream (the same terminal) after Ctrl+C.
INTERRUPTED = "\nvelmo: interrupted\n"
DEBUG_LINES = "\nDEBUG\n"

# Root's commands as sudo gets them: "bash", "-c" and one script. The install
# function's definition stands elided as INSTALL_FUNCTION (what it does is
# tested where root runs it).
INSTALL_FUNCTION = "install_ferm_conf() {...}"
RESTORE_PREAMBLE = 'trap "" INT QUIT; s=64; trap "exit \\$s" EXIT; trap exit TERM HUP; '
RESTARTS = ("[ ! -e /etc/init.d/network-manager ] || /etc/init.d/network-manager restart; "
            "/etc/init.d/ferm restart; /etc/init.d/tor restart")
APT_UPDATE_ARGS = ["bash", "-c",
                   's=64; trap "exit \\$s" EXIT; trap exit TERM HUP INT QUIT; apt update']
BACKUP = "/tmp/ferm.conf.back"
REWRITE = "/tmp/ferm.conf"
PROFILE = "/tmp/config.ovpn"


def restore_args(backup_digest=None, end_openvpn=False):
    """The root command of Reset (of Disconnect with `end_openvpn`), installing the backup
    only when velmo vouches for it (`backup_digest`)."""
    steps = RESTORE_PREAMBLE
    if backup_digest:
        steps += INSTALL_FUNCTION + "; "
    if end_openvpn:
        steps += "killall openvpn; "
    if backup_digest:
        steps += f"install_ferm_conf {BACKUP} {backup_digest}; "
    return ["bash", "-c", steps + RESTARTS]


RESTORE_ARGS = restore_args()


def disconnect_args(backup_digest=None):
    return restore_args(backup_digest, end_openvpn=True)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# sudo's own words on the terminal when it runs nothing.
SUDO_REFUSED = SUDO_QUESTION + "\nsudo: 1 incorrect password attempt\n"
SUDO_CANCELLED = SUDO_QUESTION + "\nsudo: a password is required\n"
TOR_NOT_STARTED_CONNECTED = (
    "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 2 "
    "disconnects and starts it.\n")
TOR_NOT_STARTED = (
    "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 3 puts "
    "Tails' firewall back and starts it.\n")
CONNECTED_HINT = ("[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the "
                  "program.\n")


def connected_to(name, dots):
    """The monitor's lines from the start of a launch to its tunnel (no question of sudo's)."""
    return (f"\r[+] Connecting to {name} VPN server\n" + "." * dots
            + f"\n[+] Connected to {name} VPN server.\n" + CONNECTED_HINT)


FAKE_BIN = "/tmp/velmo-console-bin"
SUDO_LOG = "/tmp/velmo-console-sudo.log"
SUDO_PLAN = "/tmp/velmo-console-sudo-plan.json"
TUNNEL_PID = "/tmp/velmo-console-openvpn.pid"

MARKER = "Initialization Sequence Completed"
# What root's reader of OpenVPN's output prints when Tor did not start.
TOR_LINE = "velmo: Tor could not be started"
OPENVPN_LINES = [
    "2024-01-01 00:00:00 OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] (stand-in)",
    "2024-01-01 00:00:00 TUN/TAP device tun0 opened",
    "2024-01-01 00:00:01 " + MARKER,
]

# A stand-in for sudo that never runs anything as root: it appends its
# arguments to VELMO_FAKE_SUDO_LOG as one JSON line and plays the next part of
# the plan in VELMO_FAKE_SUDO_PLAN (a JSON list of parts, one per call, taken
# in turn; with none left, the default part). A part may hold:
#   "password": "accepted" or "refused": sudo asks its question on the
#       terminal, with echo off, and reads the answer there; "refused" ends
#       the call with sudo's status 1 for a password not accepted. Ctrl+C at
#       the question ends it with status 1 too.
#   "says": written to standard output once root's shell has started.
#   "lines": for the launch command, the lines that root's shell passes on
#       (OpenVPN's log and root's own; "\udcXX" stands for the byte XX); by
#       default OPENVPN_LINES.
#   "status": root's exit status (64 and its bits), at once after the lines
#       for a launch; a launch without one runs on as the tunnel until SIGTERM
#       (status 64), Ctrl+C (64|4) or Ctrl+\ (64|8), or without a tunnel,
#       until its standard input from velmo closes (64).
#   "busy": seconds that any other command works before "then_says" and its
#       end; Ctrl+C does not end a restore, whose shell ignores it.
#   "installs": true: the command's install_ferm_conf steps take effect as
#       root's would: a source whose SHA-256 is the step's becomes
#       /etc/ferm/ferm.conf (0644) and goes; another adds 1 to the status (and
#       ends a launch there).
# A command that ends OpenVPN ("killall openvpn") ends the running tunnel,
# whose pid is in VELMO_FAKE_SUDO_TUNNEL.
FAKE_SUDO = r"""#!/usr/bin/env python3
import hashlib, json, os, re, signal, sys, termios, time
args = sys.argv[1:]
script = args[2] if len(args) == 3 and args[:2] == ["bash", "-c"] else ""
launch = "openvpn --config " in script
with open(os.environ["VELMO_FAKE_SUDO_LOG"], "a") as log:
    log.write(json.dumps(args) + "\n")
part = {}
plan_path = os.environ["VELMO_FAKE_SUDO_PLAN"]
if os.path.exists(plan_path):
    with open(plan_path) as f:
        plan = json.load(f)
    if plan:
        part = plan.pop(0)
        with open(plan_path, "w") as f:
            json.dump(plan, f)

if "password" in part:
    tty = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    saved = termios.tcgetattr(tty)
    quiet = termios.tcgetattr(tty)
    quiet[3] &= ~(termios.ECHO | termios.ECHONL)
    def cancelled(number, frame):
        termios.tcsetattr(tty, termios.TCSANOW, saved)
        os.write(tty, b"\nsudo: a password is required\n")
        os._exit(1)
    signal.signal(signal.SIGINT, cancelled)
    termios.tcsetattr(tty, termios.TCSAFLUSH, quiet)
    os.write(tty, b"[sudo] password for amnesia: ")
    typed = b""
    while not typed.endswith(b"\n"):
        got = os.read(tty, 1)
        if not got:
            break
        typed += got
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    termios.tcsetattr(tty, termios.TCSANOW, saved)
    os.write(tty, b"\n")
    if part["password"] == "refused":
        os.write(tty, b"sudo: 1 incorrect password attempt\n")
        sys.exit(1)
    os.close(tty)

if not launch and script.startswith('trap "" INT QUIT;'):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
sys.stdout.write(part.get("says", ""))
sys.stdout.flush()
tunnel_pid = os.environ["VELMO_FAKE_SUDO_TUNNEL"]
if "killall openvpn" in script and os.path.exists(tunnel_pid):
    with open(tunnel_pid) as f:
        running = int(f.read())
    os.remove(tunnel_pid)
    try:
        os.kill(running, signal.SIGTERM)
    except ProcessLookupError:
        pass
status = part.get("status", 64)
if part.get("installs"):
    for source, digest in re.findall(r"install_ferm_conf (\S+) ([0-9a-f]{64})", script):
        try:
            with open(source, "rb") as f:
                text = f.read()
        except OSError:
            text = None
        if text is None or hashlib.sha256(text).hexdigest() != digest:
            status |= 1
            if launch:
                sys.exit(status)
            continue
        with open("/etc/ferm/.ferm.conf.new", "wb") as f:
            f.write(text)
        os.chmod("/etc/ferm/.ferm.conf.new", 0o644)
        os.rename("/etc/ferm/.ferm.conf.new", "/etc/ferm/ferm.conf")
        os.remove(source)
if not launch:
    time.sleep(part.get("busy", 0))
    sys.stdout.write(part.get("then_says", ""))
    sys.stdout.flush()
    sys.exit(status)

for number, status in ((signal.SIGTERM, 64), (signal.SIGHUP, 64), (signal.SIGINT, 64 | 4),
                       (signal.SIGQUIT, 64 | 8)):
    signal.signal(number, lambda n, f, status=status: os._exit(status))
with open(tunnel_pid, "w") as f:
    f.write(str(os.getpid()))
lines = part.get("lines", OPENVPN_LINES)
for line in lines:
    sys.stdout.buffer.write(line.encode("utf-8", "surrogateescape") + b"\n")
    sys.stdout.flush()
if "status" in part:
    sys.exit(part["status"])
if any(MARKER in line for line in lines):
    # The tunnel runs on without the terminal, as root's processes do.
    os.dup2(os.open("/dev/null", os.O_RDWR), 2)
    while True:
        signal.pause()
# Without a tunnel, root ends OpenVPN once velmo's end of standard input closes.
while os.read(0, 4096):
    pass
sys.exit(64)
""".replace("OPENVPN_LINES", repr(OPENVPN_LINES)).replace("MARKER in", repr(MARKER) + " in")


def in_sandbox():
    """True inside tests/harness/sandbox: private /tmp and a read-only root."""
    if os.environ.get("SANDBOX_DIR") is None:
        return False
    with open("/proc/1/cmdline", "rb") as f:
        return b"harness/sandbox" in f.read()


def install_recording_sudo():
    """Puts the recording sudo at FAKE_BIN, empties its log and its plan, and ends a tunnel
    that an earlier test left running."""
    if not in_sandbox():
        raise RuntimeError("the console tests run only inside tests/harness/sandbox")
    os.makedirs(FAKE_BIN, exist_ok=True)
    path = os.path.join(FAKE_BIN, "sudo")
    with open(path, "w", encoding="utf-8") as f:
        f.write(FAKE_SUDO)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    end_tunnel()
    clear_sudo_log()
    plan_sudo()


def clear_sudo_log():
    with open(SUDO_LOG, "w", encoding="utf-8"):
        pass


def plan_sudo(*parts):
    """What the recording sudo plays for its next calls, one part each (see FAKE_SUDO)."""
    with open(SUDO_PLAN, "w", encoding="utf-8") as f:
        json.dump(list(parts), f)


def end_tunnel():
    """Ends the launch stand-in that plays a running tunnel, as OpenVPN ending on its own
    would end root's launch; waits until it is gone."""
    try:
        with open(TUNNEL_PID, encoding="utf-8") as f:
            pid = int(f.read())
        os.remove(TUNNEL_PID)
        os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError, ValueError):
        return
    for _ in range(600):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return
        except FileNotFoundError:
            return
        time.sleep(0.05)
    raise AssertionError(f"the tunnel's stand-in {pid} did not end")


def shown(args):
    """A root command with the install function's definition elided."""
    if len(args) == 3 and args[:2] == ["bash", "-c"]:
        return args[:2] + [INSTALL_DEFINITION.sub(INSTALL_FUNCTION, args[2], count=1)]
    return args


INSTALL_DEFINITION = re.compile(r"install_ferm_conf\(\) \{ .*? return 1; \}")


def sudo_calls():
    """The argument lists the recording sudo was called with, in order (see shown)."""
    with open(SUDO_LOG, encoding="utf-8") as f:
        return [shown(json.loads(line)) for line in f if line.strip()]


def is_launch(args):
    return (len(args) == 3 and args[:2] == ["bash", "-c"]
            and " openvpn --config /tmp/config.ovpn --askpass " in args[2])


def launch_first_steps(args):
    """What the launch script runs between its preamble with the install function and
    the install of the rewrite: the install from APT, Tor's stop, the end of OpenVPN."""
    script = args[2]
    after = script.index(INSTALL_FUNCTION + "; ") + len(INSTALL_FUNCTION + "; ")
    return script[after:script.index("install_ferm_conf " + REWRITE + " ")]


def launch_digest(args):
    """The SHA-256 that root checks the rewrite against."""
    rest = args[2].split("install_ferm_conf " + REWRITE + " ", 1)[1]
    return rest.split(" ", 1)[0]


def velmo_environment(**extra):
    env = dict(os.environ)
    env["PATH"] = FAKE_BIN + ":" + env.get("PATH", "/usr/bin:/bin")
    env["VELMO_FAKE_SUDO_LOG"] = SUDO_LOG
    env["VELMO_FAKE_SUDO_PLAN"] = SUDO_PLAN
    env["VELMO_FAKE_SUDO_TUNNEL"] = TUNNEL_PID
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
        # What velmo leaves in /tmp for root, from an earlier test.
        for path in (BACKUP, REWRITE, PROFILE):
            if os.path.isfile(path) or os.path.islink(path):
                os.remove(path)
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


def tails_firewall():
    """The Tails-like ferm configuration's text."""
    with open(FERM_CONF, encoding="utf-8") as f:
        return f.read()


def use_tails_firewall_configuration():
    """Puts the Tails-like ferm configuration at /etc/ferm/ferm.conf (a scratch copy in the
    sandbox)."""
    if not in_sandbox():
        raise RuntimeError("refusing to touch /etc/ferm outside the sandbox")
    shutil.copyfile(FERM_CONF, "/etc/ferm/ferm.conf")

