"""The lab's addresses, ports and names (lab.env, KEY=VALUE lines) for its
Python tools, in the controller and in the Tails host alike."""


def read_lab_env(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key] = value
    return values
