// The firewall rewrite on any backup text and any record values.
// rewrite_ferm_config: for valid values the result is the backup with "\n"
// line ends, the server rule behind every " Local resources" (letter case
// ignored) and "outerface tun0 " in front of every debian-tor owner match, and
// nothing else: no line end, brace, semicolon or quote comes from the values.
// live_shows_backup: a backup is shown by itself and by its rewrite unless it
// holds a "\r" (never shown then) or a server rule's beginning of its own (no
// promise then), and never by its rewrite with a line added.
// configure_ferm, in a private /tmp and a private /etc/ferm whose live file is
// the backup text: values that fail the validator print nothing and change no
// file; valid ones copy the live file to the backup byte for byte and write
// exactly its rewrite (nothing for text that is not UTF-8), with the digest
// of what was written; a backup swapped afterwards is refused as changed; a
// backup from an earlier run is used when the live file is its rewrite for
// another server and refused as unproven when it holds a "\r". Every refusal
// leaves the earlier rewrite and no digest, and no call leaves a stray file.
// Input: address, 0xFF, proto, 0xFF, port, 0xFF, backup text.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "api/server_record.h"
#include "firewall/firewall.h"
#include "harness/messages.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "support.h"

namespace {

namespace says = velmo::test::says;
using velmo::fuzz::shown;

const std::string SERVER_ANCHOR = " Local resources";
const std::string TOR_ANCHOR = "mod owner uid-owner debian-tor";
const std::string TOR_PREFIX = "outerface tun0 ";
const std::string SERVER_RULE_START = "\n            daddr ";
const std::string BACKUP = "/tmp/ferm.conf.back";
const std::string REWRITE = "/tmp/ferm.conf";
const std::string LIVE = "/etc/ferm/ferm.conf";
const std::string EARLIER_REWRITE = "an earlier rewrite\n";
const std::string HOOK = "@hook pre \"id\";\n";

/// Set once /etc/ferm is a fresh tmpfs that only this process sees.
bool private_ferm = false;

/// Makes `content` the live firewall file; only on the private /etc/ferm.
void put_live(const std::string& content) {
    if (!private_ferm) {
        std::fprintf(stderr, "FATAL: the live file is not this process's own\n");
        std::abort();
    }
    velmo::fuzz::put_file(LIVE, content);
}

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

std::set<std::string> entries(const char* path) {
    std::set<std::string> names;
    DIR* dir = opendir(path);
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

bool has_carriage_return(const std::string& text) {
    return text.find('\r') != std::string::npos;
}

/// A backup that holds a server rule's beginning of its own: the live file
/// cannot tell it from velmo's, so nothing is promised for its rewrite.
bool names_a_server_itself(const std::string& backup) {
    return backup.find(SERVER_RULE_START) != std::string::npos;
}

void check_live_shows_backup(const std::string& backup, const std::string& ip,
                             const std::string& proto, const std::string& port,
                             const std::string& detail) {
    std::string rewrite = velmo::rewrite_ferm_config(backup, ip, proto, port);
    bool cr = has_carriage_return(backup);
    FUZZ_CHECK(velmo::live_shows_backup(backup, backup) == !cr,
               detail + ": the backup itself, shown: " + (cr ? "yes" : "no"));
    if (cr) {
        FUZZ_CHECK(!velmo::live_shows_backup(rewrite, backup),
                   detail + ": a backup with \\r shown by its rewrite");
    } else if (!names_a_server_itself(backup)) {
        FUZZ_CHECK(velmo::live_shows_backup(rewrite, backup),
                   detail + ": the rewrite does not show its backup");
    }
    FUZZ_CHECK(!velmo::live_shows_backup(rewrite + HOOK, backup),
               detail + ": the rewrite with a hook added shows the backup");
}

struct Outcome {
    bool refused = false;   ///< ValidationError
    bool accepted = false;  ///< the result, when not refused
    std::string console;
};

Outcome run_configure_ferm(const std::string& ip, const std::string& proto,
                           const std::string& port) {
    velmo::fuzz::take_console_output();
    Outcome outcome;
    try {
        outcome.accepted = velmo::configure_ferm(ip, proto, port);
    } catch (const velmo::ValidationError&) {
        outcome.refused = true;
    }
    outcome.console = velmo::fuzz::take_console_output();
    return outcome;
}

/// Nothing written, no digest to install, the backup and the live file as
/// they were, and only velmo's two files in /tmp.
void check_nothing_written(const std::string& backup, const std::string& live,
                           const std::string& detail) {
    FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) == EARLIER_REWRITE,
               detail + ": " + REWRITE + " changed");
    FUZZ_CHECK(!velmo::written_rewrite_digest().has_value(), detail + ": a digest is left");
    FUZZ_CHECK(velmo::fuzz::file_content(BACKUP) == backup, detail + ": the backup changed");
    FUZZ_CHECK(velmo::fuzz::file_content(LIVE) == live, detail + ": the live file changed");
}

/// `text` rewritten for `ip`, `proto`, `port`, the file, its digest and the
/// stray files as promised.
void check_written(const std::string& text, const std::string& ip, const std::string& proto,
                   const std::string& port, const std::string& detail) {
    std::optional<std::string> written = velmo::fuzz::file_content(REWRITE);
    FUZZ_CHECK(written == velmo::rewrite_ferm_config(text, ip, proto, port),
               detail + ": written file differs from the rewrite");
    FUZZ_CHECK(written && velmo::written_rewrite_digest() == velmo::sha256_hex(*written),
               detail + ": the digest is not that of the file written");
}

void check_configure_ferm(const std::string& backup, const std::string& ip,
                          const std::string& proto, const std::string& port, bool valid,
                          const std::string& detail) {
    const std::set<std::string> both{"ferm.conf", "ferm.conf.back"};

    // A first Connect: no backup yet, the live file holds the text.
    velmo::forget_backup();
    velmo::fuzz::remove_tree(BACKUP);
    put_live(backup);
    velmo::fuzz::put_file(REWRITE, EARLIER_REWRITE);
    Outcome first = run_configure_ferm(ip, proto, port);
    FUZZ_CHECK(entries("/etc/ferm") == std::set<std::string>{"ferm.conf"},
               detail + ": files left in /etc/ferm");
    FUZZ_CHECK(velmo::fuzz::file_content(LIVE) == backup, detail + ": the live file changed");
    if (!valid) {
        FUZZ_CHECK(first.refused, detail + ": invalid values accepted");
        FUZZ_CHECK(first.console.empty(), detail + ": printed " + shown(first.console));
        FUZZ_CHECK(entries("/tmp") == std::set<std::string>{"ferm.conf"},
                   detail + ": invalid values made a backup");
        FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) == EARLIER_REWRITE,
                   detail + ": invalid values changed " + REWRITE);
        return;
    }
    bool utf8 = velmo::fuzz::reference_utf8(backup);
    FUZZ_CHECK(first.console == says::CONFIGURING_FIREWALL,
               detail + ": printed " + shown(first.console));
    FUZZ_CHECK(entries("/tmp") == both, detail + ": files left in /tmp");
    FUZZ_CHECK(velmo::fuzz::file_content(BACKUP) == backup, detail + ": not a byte copy");
    if (!utf8) {
        FUZZ_CHECK(first.refused, detail + ": a backup that is not UTF-8 was rewritten");
        FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) == EARLIER_REWRITE, detail);
        FUZZ_CHECK(!velmo::written_rewrite_digest().has_value(), detail);
    } else {
        FUZZ_CHECK(!first.refused && first.accepted, detail + ": valid values refused");
        check_written(backup, ip, proto, port, detail);
    }

    // The backup swapped behind velmo's back: whatever it holds now, velmo
    // made another.
    const std::string swapped = backup + "\n# swapped\n";
    velmo::fuzz::put_file(BACKUP, swapped);
    velmo::fuzz::put_file(REWRITE, EARLIER_REWRITE);
    Outcome second = run_configure_ferm(ip, proto, port);
    FUZZ_CHECK(!second.refused && !second.accepted, detail + ": a swapped backup was used");
    FUZZ_CHECK(second.console == says::CONFIGURING_FIREWALL + says::BACKUP_CHANGED_AT_CONNECT,
               detail + ": printed " + shown(second.console));
    check_nothing_written(swapped, backup, detail + ", swapped backup");
    FUZZ_CHECK(entries("/tmp") == both, detail + ": files left in /tmp");

    // A backup from an earlier run, and the live file velmo's rewrite of it
    // for another server.
    velmo::forget_backup();
    const std::string live = velmo::rewrite_ferm_config(backup, "192.0.2.55", "tcp", "443");
    velmo::fuzz::put_file(BACKUP, backup);
    put_live(live);
    velmo::fuzz::put_file(REWRITE, EARLIER_REWRITE);
    Outcome third = run_configure_ferm(ip, proto, port);
    const std::string earlier = detail + ", backup of an earlier run";
    FUZZ_CHECK(third.console == says::CONFIGURING_FIREWALL ||
                   third.console == says::CONFIGURING_FIREWALL + says::BACKUP_UNPROVEN_AT_CONNECT,
               earlier + ": printed " + shown(third.console));
    bool promised = !has_carriage_return(backup) && !names_a_server_itself(backup);
    if (has_carriage_return(backup)) {
        FUZZ_CHECK(
            !third.refused && !third.accepted &&
                third.console == says::CONFIGURING_FIREWALL + says::BACKUP_UNPROVEN_AT_CONNECT,
            earlier + ": a backup with \\r was used");
    } else if (promised) {
        FUZZ_CHECK(third.console == says::CONFIGURING_FIREWALL, earlier + ": not vouched for");
        FUZZ_CHECK(utf8 ? third.accepted : third.refused, earlier);
    }
    if (third.accepted) {
        check_written(backup, ip, proto, port, earlier);
        FUZZ_CHECK(velmo::fuzz::file_content(BACKUP) == backup, earlier + ": the backup changed");
        FUZZ_CHECK(velmo::fuzz::file_content(LIVE) == live, earlier + ": the live file changed");
    } else {
        FUZZ_CHECK(third.refused || third.console == says::CONFIGURING_FIREWALL +
                                                         says::BACKUP_UNPROVEN_AT_CONNECT,
                   earlier);
        FUZZ_CHECK(!third.refused || !utf8, earlier + ": UTF-8 text refused");
        check_nothing_written(backup, live, earlier);
    }
    FUZZ_CHECK(entries("/tmp") == both, earlier + ": files left in /tmp");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (velmo::fuzz::enter_private_tmp()) {
        velmo::fuzz::take_console_output();
        private_ferm = velmo::fuzz::enter_private_ferm();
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
        check_live_shows_backup(backup, ip, proto, port, detail);
    }
    if (private_ferm) {
        check_configure_ferm(backup, ip, proto, port, valid, detail);
    }
    return 0;
}
