#include "api/server_record.h"
#include "firewall/firewall.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmo {

namespace {

constexpr std::string_view SERVER_RULE_ANCHOR = " Local resources";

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

}  // namespace

std::string rewrite_ferm_config(std::string_view config, std::string_view ip,
                                std::string_view protocol, std::string_view port) {
    std::string rule = "\n            daddr ";
    rule += ip;
    rule += " proto ";
    rule += protocol;
    rule += " dport ";
    rule += port;
    rule += " {mod owner uid-owner root ACCEPT;} ";
    std::string text = normalize_line_ends(config);
    text = insert_after_each(text, SERVER_RULE_ANCHOR, rule);
    return replace_all(text, TOR_RULE_ANCHOR, TOR_RULE_REPLACEMENT);
}

void configure_ferm(const std::string& ip, const std::string& protocol, const std::string& port) {
    validate_server_values(ip, protocol, port);
    print_line("[+] Configuring firewall.\n");
    const std::string backup(FERM_BACKUP);
    if (!entry_exists(backup)) {
        create_file_if_absent(backup, read_file(std::string(FERM_CONFIG)));
    }
    std::string config = read_own_file(backup);
    if (!is_valid_utf8(config)) {
        throw ValidationError("read " + backup + ": not UTF-8 text");
    }
    replace_file(std::string(FERM_REWRITE), rewrite_ferm_config(config, ip, protocol, port));
}

}  // namespace velmo
