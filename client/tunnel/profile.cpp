#include "api/server_record.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

std::string compose_ovpn_profile(std::string_view ip, std::string_view protocol,
                                 std::string_view port, std::string_view user) {
    std::string profile;
    auto line = [&profile](std::initializer_list<std::string_view> parts) {
        for (std::string_view part : parts) {
            profile += part;
        }
        profile += '\n';
    };
    line({"client"});
    line({"proto ", protocol});
    line({"dev tun"});
    line({"ca ca.crt"});
    line({"cert ", user, ".crt"});
    line({"key ", user, ".key"});
    line({"remote ", ip, " ", port});
    line({"cipher AES-128-CBC"});
    line({"verb 1"});
    line({"mute 20"});
    line({"pull-filter ignore \"ifconfig-ipv6 \""});
    line({"pull-filter ignore \"route-ipv6 \""});
    line({"keepalive 10 120"});
    line({"comp-lzo"});
    line({"persist-key"});
    line({"persist-tun"});
    line({"float"});
    line({"resolv-retry infinite"});
    line({"nobind"});
    line({"auth-nocache"});
    line({"remote-cert-tls server"});
    return profile;
}

void configure_ovpn(const std::string& ip, const std::string& protocol, const std::string& port,
                    const std::string& username) {
    validate_server_values(ip, protocol, port);
    std::string user = to_lower_unicode(username);
    if (user.empty() || contains_unicode_space(user) ||
        user.find_first_of("\n\r/\\'\"") != std::string::npos) {
        throw ValidationError(
            "user name: empty, or holds a space, a line end, a slash, a backslash or a quote");
    }
    print_line("\n[+] Configuring VPN settings.");
    replace_file(std::string(OVPN_CONFIG_FILE), compose_ovpn_profile(ip, protocol, port, user));
}

}  // namespace velmo
