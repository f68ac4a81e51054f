#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

Run it again after changing it and commit what it writes; the output is the
same on every run. Multi-value inputs separate their fields with a 0xFF byte
(see each target's first comment). The ZIP seeds are built byte by byte, so
that hostile archives (traversal and absolute names, names that meet the links
the extraction target plants, velmo's own names in /tmp, huge or deep names,
many folders, wrong CRCs, encrypted entries, unknown methods, cut-off
archives) can be written exactly.
"""

import io
import os
import shutil
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SEP = b"\xff"


def fields(*values):
    return SEP.join(v.encode() if isinstance(v, str) else v for v in values)


# --- ZIP archives, written by hand --------------------------------------------

DOS_TIME = 0x6000  # 12:00:00
DOS_DATE = 0x5821  # 2024-01-01


class Entry:
    def __init__(self, name, data=b"", *, method=8, flags=0, crc=None, mode=0o100644,
                 central_name=None, method_field=None, extra=b"", descriptor=False,
                 payload=None, size=None):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.central_name = self.name if central_name is None else central_name
        self.data = data
        self.method = method
        self.flags = flags | (0x08 if descriptor else 0)
        self.crc = zlib.crc32(data) if crc is None else crc
        self.mode = mode
        self.method_field = method if method_field is None else method_field
        self.extra = extra
        self.descriptor = descriptor
        # The uncompressed size written to the headers; by default the true one.
        self.size = len(data) if size is None else size
        if payload is not None:
            self.payload = payload
        elif method == 8:
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            self.payload = packer.compress(data) + packer.flush()
        else:
            self.payload = data


def build_zip(entries, comment=b"", prefix=b""):
    out = bytearray(prefix)
    central = bytearray()
    for e in entries:
        offset = len(out)
        local_crc, local_csize, local_usize = e.crc, len(e.payload), e.size
        if e.descriptor:
            local_crc = local_csize = local_usize = 0
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.flags, e.method_field, DOS_TIME,
                           DOS_DATE, local_crc, local_csize, local_usize, len(e.name),
                           len(e.extra))
        out += e.name + e.extra + e.payload
        if e.descriptor:
            out += struct.pack("<IIII", 0x08074B50, e.crc, len(e.payload), e.size)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, e.flags,
                               e.method_field, DOS_TIME, DOS_DATE, e.crc, len(e.payload),
                               e.size, len(e.central_name), len(e.extra), 0, 0, 0,
                               (e.mode << 16) & 0xFFFFFFFF, offset)
        central += e.central_name + e.extra
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       start, len(comment))
    out += comment
    return bytes(out)


PEM_CA = b"-----BEGIN CERTIFICATE-----\nseed certificate authority\n-----END CERTIFICATE-----\n"
PEM_CERT = b"-----BEGIN CERTIFICATE-----\nseed client certificate\n-----END CERTIFICATE-----\n"
PEM_KEY = b"-----BEGIN ENCRYPTED PRIVATE KEY-----\nseed key\n-----END ENCRYPTED PRIVATE KEY-----\n"


def bundle(method=8):
    return [Entry("ca.crt", PEM_CA, method=method), Entry("alice.crt", PEM_CERT, method=method),
            Entry("alice.key", PEM_KEY, method=method)]


def zip64_archive():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data in (("ca.crt", PEM_CA), ("alice.crt", PEM_CERT)):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            with archive.open(info, "w", force_zip64=True) as member:
                member.write(data)
    return buffer.getvalue()


def aes_extra(actual_method):
    return struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, actual_method)


def zip_seeds():
    valid = build_zip(bundle())
    seeds = {
        # What the service sends: the three files, deflated or stored.
        "bundle.zip": valid,
        "bundle-stored.zip": build_zip(bundle(method=0)),
        "empty.zip": build_zip([]),
        "directories.zip": build_zip([Entry("keys/", method=0), Entry("keys/a.txt", b"a\n"),
                                      Entry("keys/sub/", method=0), Entry("empty/", method=0)]),
        "zip64.zip": zip64_archive(),
        "data-descriptor.zip": build_zip([Entry("ca.crt", PEM_CA, descriptor=True),
                                          Entry("alice.crt", PEM_CERT, descriptor=True)]),
        "comment-and-prefix.zip": build_zip(bundle(), comment=b"seed comment",
                                            prefix=b"#!/bin/sh\nexit 0\n"),
        # Names that try to leave the root.
        "traversal.zip": build_zip([Entry("../x/y", b"x\n"), Entry("../../outside/victim", b"v\n"),
                                    Entry("a/../../b", b"b\n"), Entry("./././c", b"c\n"),
                                    Entry("../", method=0), Entry("..", b"dotdot\n")]),
        "traversal-to-planted-link.zip": build_zip([Entry("../etc/x", b"x\n")]),
        "traversal-deep.zip": build_zip([Entry("../" * 40 + "tmp/x", b"x\n")]),
        "absolute.zip": build_zip([Entry("/abs/y", b"y\n"), Entry("//usr//x", b"p\n"),
                                   Entry("/", method=0)]),
        "backslashes.zip": build_zip([Entry("..\\..\\x", b"x\n"), Entry("c:\\x", b"x\n")]),
        # Names that meet the links planted in the root.
        "planted-directory-link.zip": build_zip([Entry("etc/passwd", b"root::0:0::/:/bin/sh\n")]),
        "planted-relative-link.zip": build_zip([Entry("up/victim", b"overwritten\n")]),
        "planted-file-link.zip": build_zip([Entry("ca.crt", PEM_CA)]),
        "planted-dangling-link.zip": build_zip([Entry("alice.key", PEM_KEY)]),
        "planted-loop.zip": build_zip([Entry("loop/x", b"x\n"), Entry("loop", b"l\n")]),
        "planted-hard-link.zip": build_zip([Entry("hard.crt", b"replaced\n")]),
        "planted-nested-link.zip": build_zip([Entry("sub/link/x", b"x\n")]),
        "planted-directory-entries.zip": build_zip([Entry("etc/", method=0),
                                                   Entry("sub/link/", method=0)]),
        "planted-all.zip": build_zip([Entry("ca.crt", PEM_CA), Entry("alice.key", PEM_KEY),
                                      Entry("hard.crt", b"h\n"), Entry("etc/x", b"x\n")]),
        # Names that are too long or too deep, and those just within the bounds
        # (1024 bytes a name as sent, 255 a part, 8 parts once "", "." and ".."
        # are dropped).
        "huge-name.zip": build_zip([Entry("a" * 65535, b"x\n")]),
        "long-component.zip": build_zip([Entry("x" * 300 + "/y", b"y\n")]),
        "deep.zip": build_zip([Entry("d/" * 200 + "f", b"f\n")]),
        "nested-longest-name.zip": build_zip([Entry("a/" * 32767 + "a", b"x\n")]),
        "part-255.zip": build_zip([Entry("k" * 255, b"k\n"), Entry("keys/" + "k" * 255 + "/",
                                                                   method=0)]),
        "part-256.zip": build_zip([Entry("ca.crt", PEM_CA), Entry("keys/" + "k" * 256, b"k\n")]),
        "name-1024.zip": build_zip([Entry("../" * 341 + "x", b"x\n"),
                                    Entry("/" + "/".join(c * 255 for c in "abcd"), b"y\n")]),
        "name-1025.zip": build_zip([Entry("ca.crt", PEM_CA), Entry("../" * 341 + "xy", b"x\n")]),
        "depth-8.zip": build_zip([Entry("a/b/c/d/e/f/g/h", b"h\n"),
                                  Entry("../../1/2/3/4/5/6/7/8/./", method=0)]),
        "depth-9.zip": build_zip([Entry("ca.crt", PEM_CA), Entry("a/b/c/d/e/f/g/h/i", b"i\n")]),
        "depth-9-directory.zip": build_zip([Entry("ca.crt", PEM_CA),
                                            Entry("./a/b/c/d/e/f/g/h//i/", method=0)]),
        # Names velmo keeps for itself in /tmp, as files and folders, and names
        # that only look like them.
        "own-ferm-backup.zip": build_zip([Entry("ca.crt", PEM_CA),
                                          Entry("ferm.conf.back", b"table filter {}\n")]),
        "own-ferm-backup-directory.zip": build_zip([Entry("ferm.conf.back/", method=0)]),
        "own-ferm-rewrite-traversal.zip": build_zip([Entry("../ferm.conf", b"table filter {}\n")]),
        "own-profile-absolute.zip": build_zip([Entry("ca.crt", PEM_CA),
                                               Entry("/config.ovpn/x", b"remote evil\n")]),
        "own-handover.zip": build_zip([Entry("./velmo-abcdefghijklmnop/askpass", b"secret\n")]),
        "own-temporary.zip": build_zip([Entry("ca.crt", PEM_CA),
                                        Entry("/.velmo-abcdefghijkl/", method=0)]),
        "own-lookalikes.zip": build_zip([Entry("keys/ferm.conf", b"a\n"),
                                         Entry("keys/.velmo-a", b"b\n"),
                                         Entry("ferm.conf2", b"c\n"), Entry("Ferm.conf", b"d\n"),
                                         Entry("config.ovpn.old", b"e\n"),
                                         Entry("xvelmo-a", b"f\n"), Entry(".velmo/", method=0)]),
        # Damaged and unsupported entries.
        "wrong-crc-stored.zip": build_zip([Entry("ca.crt", PEM_CA, method=0,
                                                 crc=zlib.crc32(PEM_CA) ^ 1)]),
        "wrong-crc-deflated.zip": build_zip([Entry("alice.crt", PEM_CERT),
                                             Entry("ca.crt", PEM_CA, crc=zlib.crc32(PEM_CA) ^ 0x80)]),
        "encrypted-pkware.zip": build_zip([Entry("ca.crt", PEM_CA, method=0, flags=1,
                                                 payload=bytes(range(12)) + PEM_CA)]),
        "encrypted-aes.zip": build_zip([Entry("ca.crt", PEM_CA, method=0, flags=1,
                                              method_field=99, extra=aes_extra(0),
                                              payload=bytes(16) + PEM_CA + bytes(10))]),
        "unknown-method.zip": build_zip([Entry("ca.crt", PEM_CA, method=0, method_field=97)]),
        "bad-deflate.zip": build_zip([Entry("ca.crt", PEM_CA, payload=b"\xff" * 40)]),
        "size-mismatch.zip": build_zip([Entry("ca.crt", PEM_CA, method=0,
                                              payload=PEM_CA[:-10])]),
        "names-differ.zip": build_zip([Entry("ca.crt", PEM_CA, central_name=b"../ca.crt")]),
        "truncated.zip": valid[: len(valid) // 2],
        "no-central-directory.zip": valid[: valid.find(b"PK\x01\x02")],
        # Name encodings, odd names and modes.
        "cp437-name.zip": build_zip([Entry(b"\x81ber.txt", b"u\n")]),
        "utf8-name.zip": build_zip([Entry("über-ключ.txt", b"u\n", flags=0x800)]),
        "bad-utf8-name.zip": build_zip([Entry(b"\xc3\x28.txt", b"u\n", flags=0x800)]),
        "nul-in-name.zip": build_zip([Entry(b"ca.crt\x00../../x", b"n\n")]),
        "empty-name.zip": build_zip([Entry("", b"e\n")]),
        "dot-name.zip": build_zip([Entry(".", b"d\n")]),
        "temporary-like-name.zip": build_zip([Entry(".velmo-abcdefghijkl", b"t\n")]),
        "duplicate-names.zip": build_zip([Entry("ca.crt", b"first\n"), Entry("ca.crt", b"second\n")]),
        "file-then-directory.zip": build_zip([Entry("a", b"a\n"), Entry("a/b", b"b\n")]),
        "directory-then-file.zip": build_zip([Entry("x/", method=0), Entry("x", b"x\n")]),
        "symlink-entry.zip": build_zip([Entry("link", b"/etc/passwd", method=0, mode=0o120777),
                                        Entry("link/x", b"x\n")]),
        "setuid-entry.zip": build_zip([Entry("run.sh", b"#!/bin/sh\n", mode=0o104777),
                                       Entry("open/", method=0, mode=0o40777)]),
        # Bundles over the limits (64 entries, 4 MiB unpacked): by the count, by
        # the stated sizes, and by entries that inflate to more than they state.
        "entries-64.zip": build_zip([Entry("f%02d" % i, b"x") for i in range(64)]),
        "entries-65.zip": build_zip([Entry("f%02d" % i, b"x") for i in range(65)]),
        # Folders count with the files: 32 files in 32 folders fit, 40 in 30 do
        # not, nor 60 directory entries and one 6 levels deep.
        "folders-64.zip": build_zip([Entry("d%02d/f" % i, b"x") for i in range(32)]),
        "folders-70.zip": build_zip([Entry("d%02d/f%02d" % (i % 30, i), b"x")
                                     for i in range(40)]),
        "folders-by-directory-entries-65.zip": build_zip(
            [Entry("e%02d/" % i, method=0) for i in range(60)]
            + [Entry("e01/x/y/z/w/v/", method=0)]),
        "stated-over-limit.zip": build_zip([Entry("ca.crt", PEM_CA),
                                            Entry("big.key", bytes(4 << 20))]),
        "stated-at-limit.zip": build_zip([Entry("a.key", bytes(3 << 20)),
                                          Entry("b.key", bytes(1 << 20))]),
        "inflates-beyond-stated.zip": build_zip([Entry("ca.crt", PEM_CA),
                                                 Entry("alice.key", bytes(5 << 20), size=100),
                                                 Entry("alice.crt", PEM_CERT)]),
        "inflates-beyond-across-entries.zip": build_zip(
            [Entry("a.key", bytes(3 << 20)), Entry("b.key", bytes(3 << 20), size=10)]),
        "inflates-to-stated-lie.zip": build_zip([Entry("ca.crt", PEM_CA * 100, size=10)]),
    }
    return seeds


# --- Text inputs ---------------------------------------------------------------

FERM_EXAMPLE = ("        # Local resources\n"
                "            mod owner uid-owner debian-tor ACCEPT;\n")
FERM_TAILS_LIKE = ("domain ip {\n"
                   "    table filter {\n"
                   "        chain OUTPUT {\n"
                   "            policy DROP;\n"
                   "            # White-list access to local resources\n"
                   "            outerface lo {\n"
                   "                daddr 127.0.0.1 proto tcp syn dport 9050 {\n"
                   "                    mod owner uid-owner amnesia ACCEPT;\n"
                   "                }\n"
                   "            }\n"
                   "            # Tor is allowed to do anything it wants to.\n"
                   "            mod owner uid-owner debian-tor {\n"
                   "                proto tcp syn mod state state (NEW) ACCEPT;\n"
                   "                proto udp dport domain ACCEPT;\n"
                   "            }\n"
                   "        }\n"
                   "    }\n"
                   "}\n")


def ferm_seeds():
    ok = ("203.0.113.7", "udp", "1194")
    return {
        "worked-example": fields(*ok, FERM_EXAMPLE),
        "tails-like": fields("2001:db8::7", "tcp", "443", FERM_TAILS_LIKE),
        "tails-like-crlf": fields("vpn.example.org", "udp", "1", FERM_TAILS_LIKE.replace("\n", "\r\n")),
        "lone-cr": fields(*ok, FERM_EXAMPLE.replace("\n", "\r")),
        "two-anchors": fields(*ok, "# Local resources\n# Local resources\n"),
        "anchor-trailing-text": fields(*ok, "# Local resources here {\nmod owner uid-owner debian-tor\n"),
        "anchor-letter-case": fields(*ok, "# LOCAL RESOURCES\n# local Resources\n#  local  resources\n"),
        "anchor-at-end": fields(*ok, "# Local resources"),
        "adjacent-anchors": fields(*ok, " Local resources Local resourcesmod owner uid-owner debian-tor"),
        "already-rewritten": fields(*ok, "outerface tun0 mod owner uid-owner debian-tor ACCEPT;\n"),
        "no-anchors": fields(*ok, "table filter { chain OUTPUT { policy DROP; } }\n"),
        "empty-backup": fields(*ok, ""),
        "not-utf8-backup": fields(*ok, b"# Local resources \xc3\x28\n"),
        "port-zero": fields("203.0.113.7", "udp", "0", FERM_EXAMPLE),
        "port-too-big": fields("203.0.113.7", "udp", "65536", FERM_EXAMPLE),
        "port-letter": fields("203.0.113.7", "udp", "11a4", FERM_EXAMPLE),
        "proto-icmp": fields("203.0.113.7", "icmp", "1194", FERM_EXAMPLE),
        "proto-upper": fields("203.0.113.7", "UDP", "1194", FERM_EXAMPLE),
        "address-space": fields("203.0.113.7 ACCEPT", "udp", "1194", FERM_EXAMPLE),
        "address-semicolon": fields("1.2.3.4;}", "udp", "1194", FERM_EXAMPLE),
        "address-newline": fields("1.2.3.4\nmod owner uid-owner amnesia ACCEPT;", "udp", "1194",
                                  FERM_EXAMPLE),
        "address-quote": fields("a\"b", "tcp", "80", FERM_EXAMPLE),
        "address-longest": fields("a" * 253, "tcp", "65535", FERM_EXAMPLE),
        "address-too-long": fields("a" * 254, "tcp", "65535", FERM_EXAMPLE),
        "port-newline": fields("203.0.113.7", "udp", "1194\n", FERM_EXAMPLE),
    }


def profile_seeds():
    ok = ("203.0.113.7", "udp", "1194")
    users = {
        "alice": "alice", "mixed-case": "Alice", "german": "ÄLICE", "dotted-capital-i": "İstanbul",
        "sharp-s": "ẞ", "final-sigma": "ΟΔΟΣ", "digits": "user1234", "hyphen-dot": "a.b-c_d",
        "empty": "", "space": "a b", "no-break-space": "a\u00a0b", "ideographic-space": "a\u3000b",
        "line-separator": "a\u2028b", "tab": "a\tb", "newline": "alice\nremote evil 1",
        "carriage-return": "alice\rx", "slash": "../alice", "backslash": "a\\b",
        "single-quote": "a'b", "double-quote": "a\"b", "nul": "a\x00b", "control": "a\x1cb",
        "not-utf8": b"\xc3\x28", "lone-surrogate": b"\xed\xa0\x80", "overlong": b"\xc0\xaf",
        "hash": "#alice", "semicolon": ";Alice", "hash-inside": "al#ice", "semicolon-end": "alice;",
    }
    seeds = {"user-" + label: fields(*ok, user) for label, user in users.items()}
    seeds.update({
        "ipv6-tcp": fields("2001:db8::1", "tcp", "443", "bob"),
        "host-name": fields("vpn-1.example.org", "udp", "1", "bob"),
        "port-zero": fields("203.0.113.7", "udp", "0", "bob"),
        "port-empty": fields("203.0.113.7", "udp", "", "bob"),
        "port-space": fields("203.0.113.7", "udp", "11 94", "bob"),
        "proto-upper": fields("203.0.113.7", "UDP", "1194", "bob"),
        "address-newline": fields("1.2.3.4\nscript-security 2", "udp", "1194", "bob"),
    })
    return seeds


def server_value_seeds():
    cases = {
        "ipv4-udp": ("203.0.113.7", "1194", "udp", b"\x00"),
        "ipv6-tcp": ("2001:db8::1", "443", "tcp", b"\x10"),
        "ipv4-mapped": ("::ffff:192.0.2.1", "65535", "tcp", b""),
        "ipv4-tail-leading-zero": ("::ffff:192.0.2.01", "1", "udp", b""),
        "ipv6-full": ("1:2:3:4:5:6:7:8", "1", "udp", b""),
        "ipv6-gap-too-many": ("1:2:3:4:5:6:7::8", "1", "udp", b""),
        "ipv6-with-tail": ("1:2:3:4:5:6:1.2.3.4", "1", "udp", b""),
        "ipv6-unspecified": ("::", "1", "udp", b""),
        "ipv6-triple-colon": (":::", "1", "udp", b""),
        "ipv6-zone": ("fe80::1%eth0", "1", "udp", b""),
        "ipv6-trailing-colon": ("1::2:", "1", "udp", b""),
        "ipv6-bracketed": ("[::1]", "1", "udp", b""),
        "ipv4-out-of-range": ("256.1.1.1", "1", "udp", b""),
        "ipv4-leading-zero": ("1.2.3.04", "1", "udp", b""),
        "host-name": ("vpn-1.example.org", "1", "udp", b""),
        "host-name-253": ("a" * 253, "1", "udp", b""),
        "host-name-254": ("a" * 254, "1", "udp", b""),
        "host-name-labels-253": (".".join(["a" * 63] * 3 + ["b" * 61]), "1", "udp", b""),
        "host-name-labels-254": (".".join(["a" * 63] * 3 + ["b" * 62]), "1", "udp", b""),
        "host-name-label-63": ("x" * 63 + ".example", "1", "udp", b""),
        "host-name-label-64": ("x" * 64 + ".example", "1", "udp", b""),
        "host-name-leading-hyphen": ("-x", "1", "udp", b""),
        "host-name-label-leading-hyphen": ("-1.example", "1", "udp", b""),
        "host-name-label-trailing-hyphen": ("vpn-.example", "1", "udp", b""),
        "host-name-dot": (".", "1", "udp", b""),
        "host-name-empty-label": ("a..b", "1", "udp", b""),
        "host-name-trailing-dot": ("vpn.example.", "1", "udp", b""),
        "host-name-idna": ("xn--bcher-kva.example", "1", "udp", b""),
        "name-clear-screen": ("203.0.113.7", "1194", "udp", b"\x00", "\x1b[2J\x1b[HAlpha"),
        "name-title": ("203.0.113.7", "1194", "udp", b"\x00", "\x1b]0;owned\x07"),
        "name-c1-csi": ("203.0.113.7", "1194", "udp", b"\x00", "Alpha\u009b2J\u009d0;x\u009c"),
        "name-invalid-utf8": ("203.0.113.7", "1194", "udp", b"\x00", b"Al\x9bpha\xc0\xaf\xed\xa0\x80"),
        "name-printable": ("203.0.113.7", "1194", "udp", b"\x00", "Zürich 東京 🚀 \\x1b"),
        "name-controls": ("203.0.113.7", "1194", "udp", b"\x00", "\x00\t\n\r\x7f\u0085"),
        "host-name-underscore": ("vpn_1.example.org", "1", "udp", b""),
        "host-name-unicode": ("bücher.example", "1", "udp", b""),
        "port-zero": ("203.0.113.7", "0", "udp", b""),
        "port-max": ("203.0.113.7", "65535", "udp", b""),
        "port-too-big": ("203.0.113.7", "65536", "udp", b""),
        "port-leading-zeros": ("203.0.113.7", "00080", "udp", b""),
        "port-six-digits": ("203.0.113.7", "001194", "udp", b""),
        "port-sign": ("203.0.113.7", "+1194", "udp", b""),
        "port-number": ("203.0.113.7", "1194", "udp", b"\x01"),
        "proto-upper": ("203.0.113.7", "1194", "UDP", b""),
        "proto-icmp": ("203.0.113.7", "1194", "icmp", b""),
        "address-missing": ("203.0.113.7", "1194", "udp", b"\x02"),
        "proto-null": ("203.0.113.7", "1194", "udp", b"\x04"),
        "record-array": ("203.0.113.7", "1194", "udp", b"\x08"),
        "address-space": ("a b", "1194", "udp", b""),
        "address-semicolon": ("a;b", "1194", "udp", b""),
        "address-brace": ("{a}", "1194", "udp", b""),
        "address-newline": ("a\nb", "1194", "udp", b""),
        "address-nul": ("1.2.3.4\x00x", "1194", "udp", b""),
        "address-empty": ("", "1194", "udp", b""),
    }
    return {label: fields(*values) for label, values in cases.items()}


def envelope_seeds():
    good = ('{"data":{"status":"1",'
            '"Server A":{"address":"203.0.113.7","port":"1194","proto":"udp"},'
            '"Server B":{"address":"2001:db8::2","port":"443","proto":"tcp","name":"B","load":12},'
            '"Server C":{"address":"vpn.example.org","port":"1","proto":"udp"}}}')
    bad_records = ('{"data":{"status":"1",'
                   '"number port":{"address":"203.0.113.7","port":1194,"proto":"udp"},'
                   '"space":{"address":"a b","port":"1194","proto":"udp"},'
                   '"upper":{"address":"203.0.113.7","port":"1194","proto":"UDP"},'
                   '"missing":{"address":"203.0.113.7","proto":"udp"},'
                   '"text":"not an object",'
                   '"nul":{"address":"1.2.3.4\\u0000","port":"1194","proto":"udp"},'
                   '"newline":{"address":"1.2.3.4\\nx","port":"1194","proto":"udp"},'
                   '"brace":{"address":"1.2.3.4","port":"1194}","proto":"udp"},'
                   '"zero":{"address":"1.2.3.4","port":"0","proto":"tcp"}}}')
    bodies = {
        "accepted-list": good,
        "bad-records": bad_records,
        "checksession-accepted": '{"data":{"status":"1","cookie_id":"abc123"}}',
        "status-number": '{"data":{"status":1}}',
        "status-space": '{"data":{"status":" 1"}}',
        "status-leading-zero": '{"data":{"status":"01"}}',
        "status-true": '{"data":{"status":true}}',
        "status-null": '{"data":{"status":null}}',
        "status-zero": '{"data":{"status":"0","message":"wrong credentials"}}',
        "status-beside-data": '{"status":"1","data":{}}',
        "top-level-array": '[{"data":{"status":"1"}}]',
        "top-level-string": '"1"',
        "no-data": '{"result":{"status":"1"}}',
        "data-array": '{"data":["status","1"]}',
        "data-without-status": '{"data":{"Server A":{}}}',
        "duplicate-keys": '{"data":{"status":"0","status":"1","A":{"address":"1.2.3.4","port":"1","proto":"udp"},"A":1}}',
        "status-only": '{"data":{"status":"1"}}',
        "html": "<html><body><h1>404 Not Found</h1></body></html>\n",
        "empty": "",
        "zip": "PK\x03\x04\x14\x00\x00\x00",
        "deep-nesting": "[" * 4000 + "]" * 4000,
        "utf16-bom": b"\xff\xfe{\x00}\x00",
        "not-utf8": b'{"data":{"status":"1","\xc3\x28":{}}}',
        "escaped-unicode": '{"data":{"status":"\\u0031","S\\u00e9rvidor":{"address":"::1","port":"65535","proto":"tcp"}}}',
        "trailing-garbage": '{"data":{"status":"1"}} x',
        "big-number": '{"data":{"status":"1","A":{"address":"1.2.3.4","port":1e400,"proto":"udp"}}}',
    }
    return {label: body.encode() if isinstance(body, str) else body
            for label, body in bodies.items()}


def percent_seeds():
    return {
        "plain": fields("alice", "secret"),
        "reserved": fields("Alice Smith", "p/a?s#s%w0rd&x=y+z"),
        "unreserved": fields("-._~", "AZaz09"),
        "non-ascii": fields("jürgen", "пароль😀"),
        "quotes": fields("'\"", "<>\\`"),
        "empty-user": fields("", "x"),
        "encoded-looking": fields("%41", "%%2F"),
        "all-bytes": bytes(range(0, 255)),
        "control": fields("\x00\x01\n\r\t", "\x7f"),
    }


def entry_name_seeds():
    names = ["ca.crt", "../etc/x", "/abs/y", "keys/", "a//b/./c/../d", "..", ".", "/", "...",
             "a/..b/c..", "....//x", "\x00../x", "..\x00/x", "a\\..\\b", "", "//", "./../.././"]
    return {"name-%02d" % i: n.encode() for i, n in enumerate(names)}


def choice_seeds():
    cases = [(4, "1"), (4, "2"), (4, "3"), (4, "4"), (4, "01"), (4, "004"), (4, "0"), (4, "00"),
             (4, "5"), (4, "9" * 30), (4, ""), (4, " 1"), (4, "1 "), (4, "+1"), (4, "-1"),
             (4, "1.0"), (4, "one"), (4, "\u0661"), (4, "4294967297"), (3, "3"), (12, "12"),
             (12, "13"), (0, "1"), (-1, "1"), (2147483647, "2147483647"),
             (2147483647, "2147483648"), (2147483647, "02147483647"), (-2147483648, "0"),
             (1000000000, "999999999"), (4, "1\n")]
    return {"choices-%02d" % i: struct.pack("<i", c) + a.encode() for i, (c, a) in enumerate(cases)}


def write(target, seeds):
    directory = os.path.join(CORPUS, target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, content in sorted(seeds.items()):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)


def main():
    write("extract", zip_seeds())
    write("ferm_rewrite", ferm_seeds())
    write("ovpn_profile", profile_seeds())
    write("server_values", server_value_seeds())
    write("envelope", envelope_seeds())
    write("percent_encode", percent_seeds())
    write("entry_name", entry_name_seeds())
    write("choice", choice_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
