#include "firewall/firewall.h"
#include "platform/console.h"
#include "platform/process.h"
#include "session/settings.h"

namespace velmo {

void disconnect() {
    if (!CONNECTED) {
        print_line("\n[-] You are not connected to a VPN server.");
        return;
    }
    run_shell_command(std::string(DISCONNECT_COMMAND));
    CONNECTED = false;
}

void reset_firewall() { run_shell_command(std::string(RESTORE_COMMAND)); }

}  // namespace velmo
