#include "api/server_record.h"
#include "firewall/firewall.h"
#include "platform/console.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmo {

namespace {

constexpr std::string_view SERVER_RULE_ANCHOR = " Local resources";
constexpr std::string_view SERVER_RULE_START = "\n            daddr ";
constexpr std::string_view SERVER_RULE_END = " {mod owner uid-owner root ACCEPT;} ";

/// SHA-256 of the backup that velmo made in this run, or showed to be Tails'
/// own; of the rewrite it wrote last.
std::optional<std::string> vouched_backup;
std::optional<std::string> rewrite_digest;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool matches_ignoring_case(std::string_view text, size_t at, std::string_view pattern) {
    if (text.size() - at < pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (ascii_lower(text[at + i]) != ascii_lower(pattern[i])) {
            return false;
        }
    }
    return true;
}

/// Puts `insertion` behind every occurrence of `anchor` (ASCII letter case
/// ignored), found left to right in one pass; the anchor keeps its own case.
std::string insert_after_each(std::string_view text, std::string_view anchor,
                              std::string_view insertion) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        if (matches_ignoring_case(text, i, anchor)) {
            result.append(text.substr(i, anchor.size()));
            result.append(insertion);
            i += anchor.size();
        } else {
            result.push_back(text[i]);
            ++i;
        }
    }
    return result;
}

/// The server that the first rule inserted by a rewrite names in `live`.
std::optional<ServerEndpoint> first_server_rule(std::string_view live) {
    size_t start = live.find(SERVER_RULE_START);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    start += SERVER_RULE_START.size();
    size_t end = live.find(SERVER_RULE_END, start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rule = live.substr(start, end - start);
    size_t proto = rule.find(" proto ");
    size_t dport = rule.find(" dport ");
    if (proto == std::string_view::npos || dport == std::string_view::npos || dport < proto) {
        return std::nullopt;
    }
    ServerEndpoint server;
    server.address = rule.substr(0, proto);
    server.proto = rule.substr(proto + 7, dport - proto - 7);
    server.port = rule.substr(dport + 7);
    if (!is_valid_address(server.address) || !is_valid_proto(server.proto) ||
        !is_valid_port(server.port)) {
        return std::nullopt;
    }
    return server;
}

}  // namespace

std::string rewrite_ferm_config(std::string_view config, std::string_view ip,
                                std::string_view protocol, std::string_view port) {
    std::string rule(SERVER_RULE_START);
    rule += ip;
    rule += " proto ";
    rule += protocol;
    rule += " dport ";
    rule += port;
    rule += SERVER_RULE_END;
    std::string text = normalize_line_ends(config);
    text = insert_after_each(text, SERVER_RULE_ANCHOR, rule);
    return replace_all(text, TOR_RULE_ANCHOR, TOR_RULE_REPLACEMENT);
}

bool live_shows_backup(std::string_view live, std::string_view backup) {
    if (backup.find('\r') != std::string_view::npos) {
        return false;
    }
    if (live == backup) {
        return true;
    }
    // Without an inserted rule the rewrite names no server, and any valid one
    // gives the same text.
    ServerEndpoint server{"192.0.2.1", "1", "udp"};
    if (std::optional<ServerEndpoint> named = first_server_rule(live)) {
        server = *named;
    }
    return rewrite_ferm_config(backup, server.address, server.proto, server.port) == live;
}

BackupTrust trust_backup(std::string_view text) {
    const std::string digest = sha256_hex(text);
    if (vouched_backup) {
        return digest == *vouched_backup ? BackupTrust::vouched : BackupTrust::changed;
    }
    // Only what root installed counts: a live file that any process of the
    // user could have written shows nothing.
    std::optional<std::string> live;
    try {
        live = read_root_owned_file(std::string(FERM_CONFIG));
    } catch (const SystemError&) {
        // No live file to show anything.
    }
    if (live && live_shows_backup(*live, text)) {
        vouched_backup = digest;
        return BackupTrust::vouched;
    }
    return BackupTrust::unproven;
}

void forget_backup() {
    vouched_backup.reset();
}

std::optional<std::string> written_rewrite_digest() {
    return rewrite_digest;
}

bool configure_ferm(const std::string& ip, const std::string& protocol, const std::string& port) {
    validate_server_values(ip, protocol, port);
    rewrite_digest.reset();
    print_line("[+] Configuring firewall.\n");
    const std::string backup(FERM_BACKUP);
    // The rewrite starts from the text velmo made the backup from, or checked
    // it against: never from whatever the file holds by now.
    std::optional<std::string> source;
    if (!entry_exists(backup)) {
        std::string live = read_file(std::string(FERM_CONFIG));
        if (create_file_if_absent(backup, live)) {
            vouched_backup = sha256_hex(live);
            source = std::move(live);
        }
    }
    if (!source) {
        std::string existing = read_own_file(backup);
        switch (trust_backup(existing)) {
            case BackupTrust::vouched:
                break;
            case BackupTrust::changed:
                print_line(
                    "\n[-] Not connected: /tmp/ferm.conf.back was changed behind velmo's back, so "
                    "velmo does not use it. Restarting Tails restores Tails' own firewall.");
                return false;
            case BackupTrust::unproven:
                print_line(
                    "\n[-] Not connected: velmo cannot show that /tmp/ferm.conf.back is a copy of "
                    "Tails' own firewall configuration, so it does not use it. Restarting Tails "
                    "restores Tails' own firewall.");
                return false;
        }
        source = std::move(existing);
    }
    if (!is_valid_utf8(*source)) {
        throw ValidationError("read " + backup + ": not UTF-8 text");
    }
    std::string rewrite = rewrite_ferm_config(*source, ip, protocol, port);
    replace_file(std::string(FERM_REWRITE), rewrite);
    rewrite_digest = sha256_hex(rewrite);
    return true;
}

}  // namespace velmo
