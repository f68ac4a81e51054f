"""Shared parts of the pexpect session tests: exact transcripts of velmo's
console, and the texts of the menu around a connect."""

import os
import subprocess
import sys
import tempfile

import pexpect

MENU = ("\nWhat do you want to do?\n1. Connect.\n3. Reset firewall settings.\n4. Quit.\n"
        "\n>> ")
MENU_CONNECTED = ("\nWhat do you want to do? [CONNECTED]\n1. Connect.\n2. Disconnect.\n"
                  "3. Reset firewall settings.\n4. Quit.\n\n>> ")
AUTHENTICATED = "\n\n[*] Authenticating, please wait... \n[+] Authentication successful.\n"
CONFIGURING = "\n[+] Configuring VPN settings.\n[+] Configuring firewall.\n\n"
HINT = "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the program.\n"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def servers(*names):
    listed = "".join(f"{i}. {name}\n" for i, name in enumerate(names, 1))
    return "\n[*] Getting servers...\n\n" + listed + "\n>> "


class Transcript:
    """Checks velmo's output piece by piece, with nothing unexpected between."""

    def __init__(self, env, args=()):
        # Through env, so that pexpect never splits a path that holds a space.
        self.child = pexpect.spawn("/usr/bin/env", [os.environ["VELMO_BINARY"], *args], env=env,
                                   timeout=120, cwd="/")
        # The banner is the session's; its last line and the two empty ones are fixed.
        self.child.expect_exact(b"V1.5\r\n\r\n\r\n")
        check(self.child.before.startswith(b" " * 16 + b"\r\n"), f"banner {self.child.before!r}")

    def expect(self, text):
        wanted = text.replace("\n", "\r\n").encode()
        try:
            self.child.expect_exact(wanted)
        except (pexpect.EOF, pexpect.TIMEOUT):
            fail(f"expected {wanted!r}, got {self.child.before!r}")
        if self.child.before != b"":
            fail(f"unexpected {self.child.before!r} before {wanted!r}")

    def expect_pattern(self, pattern):
        """`pattern`: a bytes regular expression for the console's bytes."""
        try:
            self.child.expect(pattern)
        except (pexpect.EOF, pexpect.TIMEOUT):
            fail(f"expected {pattern!r}, got {self.child.before!r}")
        if self.child.before != b"":
            fail(f"unexpected {self.child.before!r} before {pattern!r}")
        return self.child.match

    def answer(self, line, echoed=True):
        self.child.sendline(line)
        if echoed:
            self.expect(line + "\n")

    def log_in(self, username, password):
        self.expect(MENU)
        self.answer("1")
        self.expect("\nUsername: ")
        self.answer(username)
        self.expect("Password: ")
        self.answer(password, echoed=False)
        self.expect(AUTHENTICATED)


def scripted_openvpn(launch_part):
    """Makes velmo's launches play `launch_part` (a shell script; see
    fixtures/recording-sudo/sudo): a record directory holding it, /usr/sbin with a
    fake openvpn in this sandbox's mount namespace only, and the environment that
    puts the recording sudo first on PATH. Returns (record directory, environment)."""
    record_dir = tempfile.mkdtemp(prefix="velmo-record-")
    subprocess.run(
        "set -e; cp -a /usr/sbin /tmp/sbin; rm -rf /tmp/sbin/openvpn; "
        "printf '#!/bin/sh\\nexit 99\\n' > /tmp/sbin/openvpn; chmod 755 /tmp/sbin/openvpn; "
        "mount --bind /tmp/sbin /usr/sbin",
        shell=True, check=True)
    env = dict(os.environ)
    recording_sudo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                                  "recording-sudo")
    env["PATH"] = recording_sudo + ":" + env.get("PATH", "/usr/bin:/bin")
    env["VELMO_RECORD_DIR"] = record_dir
    env.pop("TMPDIR", None)
    with open(os.path.join(record_dir, "launch.sh"), "w", encoding="utf-8") as f:
        f.write(launch_part)
    return record_dir, env


def holders_of(secret):
    """Every /proc/PID/cmdline or /proc/PID/environ that holds `secret` (bytes)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{part}", "rb") as f:
                    if secret in f.read():
                        found.append(f"{pid}/{part}")
            except OSError:
                pass
    return found
