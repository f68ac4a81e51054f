#include "api/server_record.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

/// A file name as one OpenVPN argument. OpenVPN reads an argument that starts
/// with "#" or ";" as the start of a comment, so such a name goes in double
/// quotes; every other name stands bare. The user name check keeps quotes,
/// backslashes and white space out of the name.
std::string file_argument(std::string_view name) {
    if (!name.empty() && (name.front() == '#' || name.front() == ';')) {
        return "\"" + std::string(name) + "\"";
    }
    return std::string(name);
}

}  // namespace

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
    line({"cert ", file_argument(std::string(user) + ".crt")});
    line({"key ", file_argument(std::string(user) + ".key")});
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
    // OpenVPN ends a line at a NUL: the file names would be cut short there.
    if (user.empty() || contains_unicode_space(user) ||
        user.find_first_of(std::string_view("\n\r/\\'\"\0", 7)) != std::string::npos) {
        throw ValidationError(
            "user name: empty, or holds a space, a line end, a slash, a backslash, a quote or a "
            "NUL");
    }
    print_line("\n[+] Configuring VPN settings.");
    replace_file(std::string(OVPN_CONFIG_FILE), compose_ovpn_profile(ip, protocol, port, user));
}

}  // namespace velmo
