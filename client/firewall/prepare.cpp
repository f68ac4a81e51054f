#include "api/server_record.h"
#include "firewall/firewall.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "tunnel/tunnel.h"

namespace velmo {

bool configure_tails(const ServerRecord& server, const std::string& username) {
    ServerEndpoint endpoint = server_endpoint(server);
    // Tor is stopped during the launch, and root's names resolve through Tor:
    // neither ferm nor OpenVPN could resolve a host name then. Tor resolves it
    // now, at its exit; velmo makes no lookup of its own.
    std::string address = endpoint.address;
    if (!is_address_literal(address)) {
        try {
            address = resolve_through_tor(address);
        } catch (const TransportError& failure) {
            print_line("\n[-] Not connected: could not " + std::string(failure.what()) + ".");
            return false;
        }
    }
    configure_ovpn(address, endpoint.proto, endpoint.port, username);
    return configure_ferm(address, endpoint.proto, endpoint.port);
}

}  // namespace velmo
