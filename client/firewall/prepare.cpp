#include "api/server_record.h"
#include "firewall/firewall.h"
#include "tunnel/tunnel.h"

namespace velmo {

void configure_tails(const ServerRecord& server, const std::string& username) {
    ServerEndpoint endpoint = server_endpoint(server);
    configure_ovpn(endpoint.address, endpoint.proto, endpoint.port, username);
    configure_ferm(endpoint.address, endpoint.proto, endpoint.port);
}

}  // namespace velmo
