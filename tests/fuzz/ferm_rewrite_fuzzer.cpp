// The firewall rewrite on any backup text and any record values.
// rewrite_ferm_config: for valid values the result is the backup with "\n"
// line ends, the server rule behind every " Local resources" (letter case
// ignored) and "outerface tun0 " in front of every debian-tor owner match, and
// nothing else: no line end, brace, semicolon or quote comes from the values.
// configure_ferm, in a private /tmp: values that fail the validator print
// nothing and change no file; valid ones print the message and write exactly
// the rewrite of the backup, which stays as it was.
// Input: address, 0xFF, proto, 0xFF, port, 0xFF, backup text.

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "api/server_record.h"
#include "firewall/firewall.h"
#include "platform/errors.h"
#include "support.h"

namespace {

using velmo::fuzz::shown;

const std::string SERVER_ANCHOR = " Local resources";
const std::string TOR_ANCHOR = "mod owner uid-owner debian-tor";
const std::string TOR_PREFIX = "outerface tun0 ";
const std::string BACKUP = "/tmp/ferm.conf.back";
const std::string REWRITE = "/tmp/ferm.conf";
const std::string EARLIER_REWRITE = "an earlier rewrite\n";
const std::string MESSAGE = "[+] Configuring firewall.\n\n";

std::string with_newlines(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '\n') {
            // "\r\n": the "\n" that follows stands for both.
        } else {
            out.push_back('\n');
        }
    }
    return out;
}

std::string ascii_lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return text;
}

struct Expected {
    std::string text;
    size_t server_rules = 0;
    size_t tor_rules = 0;
};

/// The promised result, built by searching a lower-cased copy for the anchor.
Expected expected_rewrite(const std::string& backup, const std::string& rule) {
    Expected result;
    std::string text = with_newlines(backup);
    std::string lowered = ascii_lowered(text);
    std::string anchor = ascii_lowered(SERVER_ANCHOR);
    std::string inserted;
    size_t from = 0;
    for (size_t at; (at = lowered.find(anchor, from)) != std::string::npos;) {
        inserted += text.substr(from, at + anchor.size() - from);
        inserted += "\n" + rule;
        from = at + anchor.size();
        ++result.server_rules;
    }
    inserted += text.substr(from);
    from = 0;
    for (size_t at; (at = inserted.find(TOR_ANCHOR, from)) != std::string::npos;) {
        result.text += inserted.substr(from, at - from) + TOR_PREFIX + TOR_ANCHOR;
        from = at + TOR_ANCHOR.size();
        ++result.tor_rules;
    }
    result.text += inserted.substr(from);
    return result;
}

size_t count_of(const std::string& text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

std::set<std::string> tmp_entries() {
    std::set<std::string> names;
    DIR* dir = opendir("/tmp");
    while (dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return names;
}

void check_rewrite(const std::string& backup, const std::string& ip, const std::string& proto,
                   const std::string& port, const std::string& detail) {
    std::string rule = "            daddr " + ip + " proto " + proto + " dport " + port +
                       " {mod owner uid-owner root ACCEPT;} ";
    Expected expected = expected_rewrite(backup, rule);
    std::string got = velmo::rewrite_ferm_config(backup, ip, proto, port);
    FUZZ_CHECK(got == expected.text,
               detail + "\ngot      " + shown(got) + "\nexpected " + shown(expected.text));

    // The same promise counted: the values bring in no structure of their own.
    std::string source = with_newlines(backup);
    size_t rules = expected.server_rules;
    FUZZ_CHECK(count_of(got, '\r') == 0, detail);
    FUZZ_CHECK(count_of(got, '\n') == count_of(source, '\n') + rules, detail);
    for (char c : {'{', '}', ';'}) {
        FUZZ_CHECK(count_of(got, c) == count_of(source, c) + rules, detail);
    }
    for (char c : {'"', '\'', '\0'}) {
        FUZZ_CHECK(count_of(got, c) == count_of(source, c), detail);
    }
    FUZZ_CHECK(got.size() == source.size() + rules * (rule.size() + 1) +
                                 expected.tor_rules * TOR_PREFIX.size(),
               detail);
}

void check_configure_ferm(const std::string& backup, const std::string& ip,
                          const std::string& proto, const std::string& port, bool valid,
                          const std::string& detail) {
    velmo::fuzz::put_file(BACKUP, backup);
    velmo::fuzz::put_file(REWRITE, EARLIER_REWRITE);
    velmo::fuzz::take_console_output();
    bool refused = false;
    try {
        velmo::configure_ferm(ip, proto, port);
    } catch (const velmo::ValidationError&) {
        refused = true;
    }
    std::string console = velmo::fuzz::take_console_output();
    FUZZ_CHECK(velmo::fuzz::file_content(BACKUP) == backup, detail);
    FUZZ_CHECK((tmp_entries() == std::set<std::string>{"ferm.conf", "ferm.conf.back"}),
               detail + ": files left in /tmp");
    if (!valid) {
        FUZZ_CHECK(refused, detail + ": invalid values accepted");
        FUZZ_CHECK(console.empty(), detail + ": printed " + shown(console));
        FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) == EARLIER_REWRITE,
                   detail + ": invalid values changed " + REWRITE);
        return;
    }
    FUZZ_CHECK(console == MESSAGE, detail + ": printed " + shown(console));
    if (!velmo::fuzz::reference_utf8(backup)) {
        FUZZ_CHECK(refused, detail + ": a backup that is not UTF-8 was rewritten");
        FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) == EARLIER_REWRITE, detail);
        return;
    }
    FUZZ_CHECK(!refused, detail + ": valid values refused");
    FUZZ_CHECK(
        velmo::fuzz::file_content(REWRITE) == velmo::rewrite_ferm_config(backup, ip, proto, port),
        detail + ": written file differs from the rewrite");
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
    const std::string& backup = fields[3];
    std::string detail = "address " + shown(ip) + ", proto " + shown(proto) + ", port " +
                         shown(port) + ", backup " + shown(backup);
    bool valid = velmo::fuzz::reference_address(ip) && velmo::fuzz::reference_proto(proto) &&
                 velmo::fuzz::reference_port(port);
    if (valid) {
        check_rewrite(backup, ip, proto, port, detail);
    }
    if (velmo::fuzz::have_private_tmp()) {
        check_configure_ferm(backup, ip, proto, port, valid, detail);
    }
    return 0;
}
