#!/usr/bin/python3
"""Makes the lab's PKI, key bundles and the service's accounts file.

usage: make_lab_data.py ACCOUNTS_TEMPLATE OUT_DIR

A fresh CA signs the two OpenVPN servers' certificates, the HTTPS service's
certificate (api.velmo.test) and one client certificate per account. Each
account's private key is encrypted with the account's password; passwords
reach openssl on its standard input, never in an argument list. The key bundle
of an account is a ZIP with ca.crt and <lower-case user>.crt/.key, as the
service hands it out, followed by the account's "bundle_extras" (name ->
content; "@hostile-ferm" stands for lib/hostile_ferm.py's configuration).
OUT_DIR receives:
  pki/          ca.crt, vpn-udp.crt/.key, vpn-tcp.crt/.key, service.crt/.key,
                foreign-ca.crt, vpn-foreign.crt/.key (another operator's server)
  bundles/      one ZIP per account
  accounts.json the service stub's accounts file
"""

import json
import os
import subprocess
import sys
import zipfile

from hostile_ferm import hostile_ferm
from labenv import read_lab_env

DAYS = "3"
NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], input=stdin, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def extensions(path, lines):
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    return path


def make_ca(pki, name, common_name):
    openssl("req", "-x509", *NEW_KEY, "-nodes", "-days", DAYS, "-subj", f"/CN={common_name}",
            "-keyout", f"{pki}/{name}.key", "-out", f"{pki}/{name}.crt",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def sign(pki, name, csr, ext_lines, ca="ca"):
    ext = extensions(f"{pki}/{name}.ext", ext_lines)
    openssl("x509", "-req", "-in", csr, "-CA", f"{pki}/{ca}.crt", "-CAkey", f"{pki}/{ca}.key",
            "-CAcreateserial", "-days", DAYS, "-extfile", ext, "-out", f"{pki}/{name}.crt")
    os.unlink(ext)
    os.unlink(csr)


def make_server(pki, name, common_name, ca="ca"):
    openssl("req", *NEW_KEY, "-nodes", "-subj", f"/CN={common_name}",
            "-keyout", f"{pki}/{name}.key", "-out", f"{pki}/{name}.csr")
    sign(pki, name, f"{pki}/{name}.csr", [
        "basicConstraints=CA:FALSE",
        "keyUsage=critical,digitalSignature,keyAgreement",
        "extendedKeyUsage=serverAuth",
        f"subjectAltName=DNS:{common_name}",
    ], ca)


def make_client(pki, lower, password):
    """Returns (certificate, encrypted key) as bytes."""
    key = f"{pki}/{lower}.key"
    secret = (password + "\n").encode("utf-8")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-aes-256-cbc", "-pass", "stdin", "-out", key, stdin=secret)
    openssl("req", "-new", "-key", key, "-passin", "stdin", "-subj", f"/CN={lower}",
            "-out", f"{pki}/{lower}.csr", stdin=secret)
    sign(pki, lower, f"{pki}/{lower}.csr", [
        "basicConstraints=CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=clientAuth",
    ])
    with open(f"{pki}/{lower}.crt", "rb") as c, open(key, "rb") as k:
        result = c.read(), k.read()
    os.unlink(f"{pki}/{lower}.crt")
    os.unlink(key)
    return result


def extra_content(value, env):
    """The content of a bundle's extra entry, from the template's value."""
    if value == "@hostile-ferm":
        return hostile_ferm(env)
    if value.startswith("@"):
        raise ValueError(f"unknown stand-in {value} for a bundle entry")
    return value


def main():
    template_path, out = sys.argv[1], sys.argv[2]
    env = read_lab_env(os.path.join(os.path.dirname(os.path.abspath(__file__)), "lab.env"))
    with open(template_path, encoding="utf-8") as f:
        template = json.load(f)
    pki = os.path.join(out, "pki")
    bundles = os.path.join(out, "bundles")
    os.makedirs(pki, exist_ok=True)
    os.makedirs(bundles, exist_ok=True)

    make_ca(pki, "ca", "velmo lab CA")
    make_server(pki, "vpn-udp", "udp.vpn.velmo.test")
    make_server(pki, "vpn-tcp", "tcp.vpn.velmo.test")
    make_server(pki, "service", "api.velmo.test")
    # Another operator's OpenVPN server on the VPN host, at a port that one
    # account's server list names by mistake: velmo's users do not trust it.
    make_ca(pki, "foreign-ca", "another operator's CA")
    make_server(pki, "vpn-foreign", "vpn.example.net", "foreign-ca")
    with open(f"{pki}/ca.crt", "rb") as f:
        ca = f.read()

    accounts = {}
    for user, account in template["accounts"].items():
        lower = user.lower()
        certificate, key = make_client(pki, lower, account["password"])
        bundle = os.path.join(bundles, f"{lower}.zip")
        with zipfile.ZipFile(bundle, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("ca.crt", ca)
            z.writestr(f"{lower}.crt", certificate)
            z.writestr(f"{lower}.key", key)
            for name, value in account.get("bundle_extras", {}).items():
                z.writestr(name, extra_content(value, env))
        accounts[user] = {
            "password": account["password"],
            "keys": bundle,
            "servers": {name: template["servers"][name] for name in account["servers"]},
        }
    with open(os.path.join(out, "accounts.json"), "w", encoding="utf-8") as f:
        json.dump({"accounts": accounts}, f, indent=2)
    os.chmod(os.path.join(out, "accounts.json"), 0o600)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as e:
        sys.stderr.write(f"make_lab_data: {' '.join(e.cmd[:2])} failed: "
                         f"{e.stderr.decode(errors='replace')}\n")
        sys.exit(1)
