#include "firewall/firewall.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

/// After a restore: Tor may still be held to a tunnel that will go away.
void report_if_not_restored() {
    if (tor_limited_to_tunnel()) {
        print_line(
            "\n[-] Tails' own firewall configuration could not be restored: velmo has no copy of "
            "it left, and Tor stays limited to the VPN tunnel. Restarting Tails restores it.");
    }
}

}  // namespace

void disconnect() {
    if (!CONNECTED) {
        print_line("\n[-] You are not connected to a VPN server.");
        return;
    }
    stop_watching_tunnel();
    run_shell_command(std::string(DISCONNECT_COMMAND));
    CONNECTED = false;
    report_if_not_restored();
}

void reset_firewall() {
    // Root moves whatever stands there over the live configuration, and ferm
    // would load what a link points to.
    if (std::optional<std::string> foreign = foreign_entry(std::string(FERM_BACKUP))) {
        print_line("\n[-] Nothing was reset: " + std::string(FERM_BACKUP) + " is " + *foreign +
                   ", not velmo's copy of Tails' firewall configuration.");
        return;
    }
    run_shell_command(std::string(RESTORE_COMMAND));
    report_if_not_restored();
}

bool tor_limited_to_tunnel() {
    std::string live;
    try {
        live = read_file(std::string(FERM_CONFIG));
    } catch (const SystemError&) {
        return false;
    }
    return live.find(TOR_RULE_REPLACEMENT) != std::string::npos;
}

}  // namespace velmo
