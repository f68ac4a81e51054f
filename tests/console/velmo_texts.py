"""velmo's own lines as the console shows them, for the console tests and the
lab's scenarios, which check them to the character."""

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
GENERAL_FAILURE = "[-] Something went wrong during execution. Did you lose internet access?\n"
NOTHING_DONE = "\n[-] Nothing was done: the administration password was not accepted.\n"
SUDO_QUESTION = "[sudo] password for amnesia: "
SOMETHING_WRONG = "\n[-] Something went wrong.\n"
REWRITE_CHANGED = "\n[-] /tmp/ferm.conf was changed behind velmo's back, so it was not installed.\n"
TUNNEL_ENDED = (
    "\n[-] OpenVPN has ended and the VPN tunnel is gone. Tor is cut off until option 2 puts "
    "Tails' firewall back.\n")
TOR_HELD_BY_A_DEAD_TUNNEL = ("\n[*] Tor cannot reach the service while the VPN tunnel is down or "
                             "gone: velmo disconnects first.\n")
STALE_AT_START = ("[-] Tor is cut off by the firewall rule of an earlier VPN connection. "
                  "Option 3 puts Tails' firewall back.\n")
STALE_AT_QUIT = ("\n[-] velmo leaves Tor cut off by its VPN firewall rule. Start velmo again "
                 "and choose 3 to put Tails' firewall back.\n")
NOT_RESTORED = ("\n[-] Tails' own firewall configuration could not be restored: velmo has no "
                "copy of it left, and Tor stays limited to the VPN tunnel. Restarting Tails "
                "restores it.\n")
UNPROVEN_AT_RESET = (
    "\n[-] Nothing was reset: velmo cannot show that /tmp/ferm.conf.back is a copy of Tails' own "
    "firewall configuration, so it does not install it. Restarting Tails restores Tails' own "
    "firewall.\n")
