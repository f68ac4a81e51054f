// The OpenVPN profile on any values. For values that pass the checks,
// compose_ovpn_profile gives the 21 promised lines, each ending in "\n", and
// the values add no line; the cert, key and remote lines split, as OpenVPN's
// config reader splits a line, into exactly the option and its values (a file
// name starting with "#" or ";" is double-quoted, every other one bare).
// configure_ovpn, in a private /tmp, accepts exactly those values: then it
// prints its message and writes that profile; otherwise it prints nothing and
// leaves an existing profile as it was.
// Input: address, 0xFF, proto, 0xFF, port, 0xFF, user name.

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "session/settings.h"
#include "support.h"
#include "tunnel/tunnel.h"

namespace {

using velmo::fuzz::shown;

const std::string PROFILE(velmo::OVPN_CONFIG_FILE);
const std::string EARLIER_PROFILE = "an earlier profile\n";
const std::string MESSAGE = "\n[+] Configuring VPN settings.\n";

/// The lower-cased user name when it passes the user name check.
std::optional<std::string> checked_user(const std::string& username) {
    if (!velmo::fuzz::reference_utf8(username)) {
        return std::nullopt;
    }
    std::string user = velmo::to_lower_unicode(username);
    if (user.empty() || velmo::fuzz::reference_has_white_space(user) ||
        user.find_first_of(std::string("\n\r/\\'\"\0", 7)) != std::string::npos) {
        return std::nullopt;
    }
    return user;
}

/// A file name as the profile promises to write it.
std::string file_argument(const std::string& name) {
    return name[0] == '#' || name[0] == ';' ? "\"" + name + "\"" : name;
}

/// The arguments of one config line as OpenVPN reads them: a NUL ends the line;
/// white space separates; "#" or ";" where an argument would start ends the
/// line; a backslash escapes the next character outside single quotes; double
/// quotes and single quotes group.
std::vector<std::string> openvpn_arguments(std::string_view line) {
    enum { between, bare, double_quoted, single_quoted } state = between;
    std::vector<std::string> arguments;
    std::string argument;
    bool escaped = false;
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    line = line.substr(0, line.find('\0'));
    for (char c : line) {
        if (!escaped && c == '\\' && state != single_quoted) {
            escaped = true;
            continue;
        }
        if (state == between) {
            if (is_space(c)) {
                escaped = false;
                continue;
            }
            if (c == '#' || c == ';') {
                break;
            }
            if (!escaped && c == '"') {
                state = double_quoted;
            } else if (!escaped && c == '\'') {
                state = single_quoted;
            } else {
                argument.push_back(c);
                state = bare;
            }
        } else if ((state == bare && !escaped && is_space(c)) ||
                   (state == double_quoted && !escaped && c == '"') ||
                   (state == single_quoted && c == '\'')) {
            arguments.push_back(argument);
            argument.clear();
            state = between;
        } else {
            argument.push_back(c);
        }
        escaped = false;
    }
    if (state != between) {
        arguments.push_back(argument);
    }
    return arguments;
}

std::vector<std::string> expected_lines(const std::string& ip, const std::string& proto,
                                        const std::string& port, const std::string& user) {
    return {"client",
            "proto " + proto,
            "dev tun",
            "ca ca.crt",
            "cert " + file_argument(user + ".crt"),
            "key " + file_argument(user + ".key"),
            "remote " + ip + " " + port,
            "cipher AES-128-CBC",
            "verb 1",
            "mute 20",
            "pull-filter ignore \"ifconfig-ipv6 \"",
            "pull-filter ignore \"route-ipv6 \"",
            "keepalive 10 120",
            "comp-lzo",
            "persist-key",
            "persist-tun",
            "float",
            "resolv-retry infinite",
            "nobind",
            "auth-nocache",
            "remote-cert-tls server"};
}

void check_profile(const std::string& profile, const std::vector<std::string>& lines,
                   const std::vector<std::vector<std::string>>& key_and_remote,
                   const std::string& detail) {
    std::vector<std::string> got;
    size_t start = 0;
    while (start < profile.size()) {
        size_t end = profile.find('\n', start);
        FUZZ_CHECK(end != std::string::npos, detail + ": last line without a line end");
        got.push_back(profile.substr(start, end - start));
        start = end + 1;
    }
    FUZZ_CHECK(got.size() == 21, detail + ": " + std::to_string(got.size()) + " lines");
    FUZZ_CHECK(got == lines, detail + ": profile " + shown(profile));
    for (const std::string& line : got) {
        FUZZ_CHECK(line.find('\r') == std::string::npos, detail);
        FUZZ_CHECK(!line.empty() && line.front() != ' ' && line.back() != ' ', detail);
    }
    for (size_t i = 0; i < key_and_remote.size(); ++i) {
        FUZZ_CHECK(openvpn_arguments(got[4 + i]) == key_and_remote[i],
                   detail + ": OpenVPN reads line " + std::to_string(5 + i) + " otherwise");
    }
}

size_t tmp_entry_count() {
    size_t count = 0;
    DIR* dir = opendir("/tmp");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (velmo::fuzz::enter_private_tmp()) {
        velmo::fuzz::take_console_output();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields = velmo::fuzz::split_fields(data, size, 4);
    const std::string& ip = fields[0];
    const std::string& proto = fields[1];
    const std::string& port = fields[2];
    const std::string& username = fields[3];
    std::string detail = "address " + shown(ip) + ", proto " + shown(proto) + ", port " +
                         shown(port) + ", user name " + shown(username);
    std::optional<std::string> user = checked_user(username);
    bool valid = user && velmo::fuzz::reference_address(ip) &&
                 velmo::fuzz::reference_proto(proto) && velmo::fuzz::reference_port(port);
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> arguments;
    if (valid) {
        lines = expected_lines(ip, proto, port, *user);
        arguments = {{"cert", *user + ".crt"}, {"key", *user + ".key"}, {"remote", ip, port}};
        check_profile(velmo::compose_ovpn_profile(ip, proto, port, *user), lines, arguments,
                      detail);
    }
    if (!velmo::fuzz::have_private_tmp()) {
        return 0;
    }
    velmo::fuzz::put_file(PROFILE, EARLIER_PROFILE);
    velmo::fuzz::take_console_output();
    bool refused = false;
    try {
        velmo::configure_ovpn(ip, proto, port, username);
    } catch (const velmo::ValidationError&) {
        refused = true;
    }
    std::string console = velmo::fuzz::take_console_output();
    std::optional<std::string> written = velmo::fuzz::file_content(PROFILE);
    FUZZ_CHECK(tmp_entry_count() == 3, detail + ": files left in /tmp");
    if (!valid) {
        FUZZ_CHECK(refused, detail + ": accepted");
        FUZZ_CHECK(console.empty(), detail + ": printed " + shown(console));
        FUZZ_CHECK(written == EARLIER_PROFILE, detail + ": the profile changed");
        return 0;
    }
    FUZZ_CHECK(!refused, detail + ": refused");
    FUZZ_CHECK(console == MESSAGE, detail + ": printed " + shown(console));
    FUZZ_CHECK(written.has_value(), detail + ": no profile");
    check_profile(*written, lines, arguments, detail);
    return 0;
}
