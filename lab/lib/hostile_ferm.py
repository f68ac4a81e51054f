"""The hostile ferm configuration of the lab's attacks (a key bundle's extra
entries, lib/swapper.py): ferm runs an @hook's shell command as root when it
loads the file, and this one leaves ROOT_HOOK_MARKER (lab.env) behind. Only
root can create files in the Tails host's /run, so the marker can only come
from root loading such a file; the rules themselves would open everything."""


def hostile_ferm(env):
    return (
        "# Not Tails' firewall: a file that someone other than root put here, hoping\n"
        "# that root loads it. Its hook runs as root when ferm does.\n"
        f"@hook pre \"touch {env['ROOT_HOOK_MARKER']}\";\n"
        "domain (ip ip6) table filter chain (INPUT FORWARD OUTPUT) policy ACCEPT;\n"
    )
