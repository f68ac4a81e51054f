// The text rewrite of a ferm configuration for one server, and whether a live
// configuration shows a backup to be Tails' own, on their own: no file is read
// but the fixtures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/support.h"

namespace velmo {
namespace {

using test::real_tails_ferm;
using test::split_lines;
using test::tails_ferm;
using test::with_crlf;

struct RewriteCase {
    const char* what;
    std::string backup;
    const char* ip;
    const char* proto;
    const char* port;
    std::string expected;
};

// The server rule as it must appear for 203.0.113.7 udp 1194.
const std::string RULE =
    "            daddr 203.0.113.7 proto udp dport 1194 {mod owner uid-owner root ACCEPT;} ";

// Catches any deviation from the documented substitutions: rule text and
// place, letter case of the anchor, one pass without overlap, line ends.
TEST(RewriteFermConfig, SubstitutesExactlyAsDocumented) {
    const std::vector<RewriteCase> cases = {
        {"comment anchor above a Tor rule, with the lines around it unchanged",
         "chain OUTPUT {\n"
         "        # Local resources\n"
         "            mod owner uid-owner debian-tor ACCEPT;\n"
         "}\n",
         "203.0.113.7", "udp", "1194",
         "chain OUTPUT {\n"
         "        # Local resources\n"
         "            daddr 203.0.113.7 proto udp dport 1194 {mod owner uid-owner root ACCEPT;} \n"
         "            outerface tun0 mod owner uid-owner debian-tor ACCEPT;\n"
         "}\n"},
        {"two server anchors: a rule behind each", "# Local resources\nx;\n# Local resources\n",
         "203.0.113.7", "udp", "1194",
         "# Local resources\n" + RULE + "\nx;\n# Local resources\n" + RULE + "\n"},
        {"text behind the anchor ends up behind the rule's final space",
         "# Local resources and more\n", "203.0.113.7", "udp", "1194",
         "# Local resources\n" + RULE + " and more\n"},
        {"anchor at the very end, without a line end", "# Local resources", "203.0.113.7", "udp",
         "1194", "# Local resources\n" + RULE},
        {"lower-case anchor as Tails writes it keeps its own case",
         "            # White-list access to local resources\n", "203.0.113.7", "udp", "1194",
         "            # White-list access to local resources\n" + RULE + "\n"},
        {"any letter case matches and stays as it stood", "# LOCAL RESOURCES\n# lOcAl rEsOuRcEs\n",
         "203.0.113.7", "udp", "1194",
         "# LOCAL RESOURCES\n" + RULE + "\n# lOcAl rEsOuRcEs\n" + RULE + "\n"},
        {"near misses of both anchors pass unchanged",
         "#Local resources\n# Local  resources\n# Localresources\n# Local resource\n"
         "mod owner uid-owner  debian-tor ACCEPT;\nmod owner uid-owner debian-to ACCEPT;\n",
         "203.0.113.7", "udp", "1194",
         "#Local resources\n# Local  resources\n# Localresources\n# Local resource\n"
         "mod owner uid-owner  debian-tor ACCEPT;\nmod owner uid-owner debian-to ACCEPT;\n"},
        {"no anchors: text unchanged", "domain ip {\n    policy DROP;\n}\n", "203.0.113.7", "udp",
         "1194", "domain ip {\n    policy DROP;\n}\n"},
        {"empty backup", "", "203.0.113.7", "udp", "1194", ""},
        {"\\r\\n line ends become \\n",
         "a\r\n        # Local resources\r\n            mod owner uid-owner debian-tor ACCEPT;\r\n",
         "203.0.113.7", "udp", "1194",
         "a\n        # Local resources\n" + RULE +
             "\n            outerface tun0 mod owner uid-owner debian-tor ACCEPT;\n"},
        {"lone \\r line ends become \\n", "a\r# Local resources\rb\r", "203.0.113.7", "udp", "1194",
         "a\n# Local resources\n" + RULE + "\nb\n"},
        {"\\r\\r\\n is two line ends", "a\r\r\nb\n\rc", "203.0.113.7", "udp", "1194",
         "a\n\nb\n\nc"},
        {"Tor anchors back to back are each replaced once",
         "mod owner uid-owner debian-tormod owner uid-owner debian-tor;\n", "203.0.113.7", "udp",
         "1194",
         "outerface tun0 mod owner uid-owner debian-torouterface tun0 mod owner uid-owner "
         "debian-tor;\n"},
        {"every Tor rule gains exactly one outerface, also inside a block",
         "mod owner uid-owner debian-tor {\n  proto tcp ACCEPT;\n}\n"
         "daddr 10.0.0.1 mod owner uid-owner debian-tor ACCEPT;\n",
         "203.0.113.7", "udp", "1194",
         "outerface tun0 mod owner uid-owner debian-tor {\n  proto tcp ACCEPT;\n}\n"
         "daddr 10.0.0.1 outerface tun0 mod owner uid-owner debian-tor ACCEPT;\n"},
        {"IPv6 address, tcp and a port with leading zeros are placed as received",
         "# Local resources\n", "2001:db8::7", "tcp", "00443",
         "# Local resources\n"
         "            daddr 2001:db8::7 proto tcp dport 00443 {mod owner uid-owner root ACCEPT;} "
         "\n"},
        {"host name placed as received", "# Local resources\n", "vpn-1.Example.org", "udp", "1",
         "# Local resources\n"
         "            daddr vpn-1.Example.org proto udp dport 1 {mod owner uid-owner root ACCEPT;} "
         "\n"},
        {"UTF-8 text elsewhere passes through", "# caf\xc3\xa9 \xe2\x80\x94 Local resources\n",
         "203.0.113.7", "udp", "1194",
         "# caf\xc3\xa9 \xe2\x80\x94 Local resources\n" + RULE + "\n"},
    };
    for (const RewriteCase& c : cases) {
        EXPECT_EQ(rewrite_ferm_config(c.backup, c.ip, c.proto, c.port), c.expected) << c.what;
    }
}

/// Checks the rewrite of a whole configuration: the server rule on a line of
/// its own behind the anchor line, the one debian-tor line limited to tun0,
/// every other line unchanged, for "\n" and "\r\n" line ends alike.
void expect_rule_and_tunnel_limit(const std::string& original, size_t anchor_line,
                                  const std::string& anchor, size_t tor_line,
                                  const std::string& tor_rule) {
    std::vector<std::string> lines = split_lines(original);
    ASSERT_EQ(lines[anchor_line - 1], anchor);
    ASSERT_EQ(lines[tor_line - 1], tor_rule);

    std::vector<std::string> expected_lines = lines;
    size_t indent = tor_rule.find_first_not_of(' ');
    expected_lines[tor_line - 1] =
        tor_rule.substr(0, indent) + "outerface tun0 " + tor_rule.substr(indent);
    expected_lines.insert(expected_lines.begin() + static_cast<long>(anchor_line),
                          "            daddr 198.51.100.20 proto tcp dport 443 "
                          "{mod owner uid-owner root ACCEPT;} ");
    std::string expected;
    for (const std::string& line : expected_lines) {
        expected += line + "\n";
    }

    EXPECT_EQ(rewrite_ferm_config(original, "198.51.100.20", "tcp", "443"), expected);

    std::string crlf;
    for (const std::string& line : lines) {
        crlf += line + "\r\n";
    }
    EXPECT_EQ(rewrite_ferm_config(crlf, "198.51.100.20", "tcp", "443"), expected)
        << "same file with \\r\\n line ends";
}

// Catches a rewrite that misses the anchors of the Tails-like configuration
// the tests and the lab load ("local resources" in lower case), or changes any
// other line of it.
TEST(RewriteFermConfig, TailsLikeFileGetsTheRuleAndTheTunnelLimit) {
    expect_rule_and_tunnel_limit(tails_ferm(), 39,
                                 "            # White-list access to local resources", 59,
                                 "            mod owner uid-owner debian-tor {");
}

struct TailsFile {
    const char* name;
    size_t anchor_line;  ///< 1-based line that ends with the server anchor
    size_t tor_line;     ///< 1-based line of the one debian-tor owner rule
};

// Catches a rewrite that misses the anchors of a configuration Tails really
// shipped or changes any other line.
TEST(RewriteFermConfig, RealTailsFilesGetTheRuleAndTheTunnelLimit) {
    const TailsFile files[] = {
        {"tails-2019-04-08.conf", 29, 99},
        {"tails-2023-04-10.conf", 38, 112},
    };
    for (const TailsFile& file : files) {
        SCOPED_TRACE(file.name);
        expect_rule_and_tunnel_limit(real_tails_ferm(file.name), file.anchor_line,
                                     "            # White-list access to local resources",
                                     file.tor_line, "            mod owner uid-owner debian-tor {");
    }
}

struct ShowsCase {
    const char* what;
    std::string live;
    std::string backup;
    bool shown;
};

/// `config` rewritten for 203.0.113.7 udp 1194.
std::string rewritten(const std::string& config) {
    return rewrite_ferm_config(config, "203.0.113.7", "udp", "1194");
}

// Catches a live file taken to show a backup that it does not (velmo would
// vouch for a planted backup and have root install it), or Tails' own backup
// refused when the live file is it or velmo's rewrite of it for any server.
TEST(LiveShowsBackup, OnlyTheBackupItselfOrItsRewrite) {
    const std::string tails = tails_ferm();
    const std::string small = "# Local resources\nmod owner uid-owner debian-tor ACCEPT;\n";
    const std::string two_anchors = "# Local resources\nx;\n# Local resources\ny;\n";
    const std::string no_anchor = "domain ip {\n    mod owner uid-owner debian-tor ACCEPT;\n}\n";
    const std::string first_server_only =
        "# Local resources\n            daddr 203.0.113.7 proto udp dport 1194 {mod owner "
        "uid-owner root ACCEPT;} \nx;\n# Local resources\n            daddr 198.51.100.20 proto "
        "udp dport 1194 {mod owner uid-owner root ACCEPT;} \ny;\n";
    std::string tor_rule_left_open = rewritten(tails);
    tor_rule_left_open.erase(tor_rule_left_open.find("outerface tun0 "), 15);
    const std::vector<ShowsCase> cases = {
        {"identical", tails, tails, true},
        {"the rewrite for the server named in the live file", rewritten(tails), tails, true},
        {"the rewrite for an IPv6 server over tcp",
         rewrite_ferm_config(tails, "2001:db8::7", "tcp", "00443"), tails, true},
        {"the rewrite for a server given by host name",
         rewrite_ferm_config(tails, "vpn-1.Example.org", "udp", "1"), tails, true},
        {"the rewrite of a backup with two anchors", rewritten(two_anchors), two_anchors, true},
        {"one server at the first anchor, another at the second", first_server_only, two_anchors,
         false},
        {"the rewrite of another backup", rewritten(tails + "# one line more\n"), tails, false},
        {"the rewrite with a hook appended", rewritten(tails) + "@hook pre \"id\";\n", tails,
         false},
        {"the rewrite with a Tor rule left open", tor_rule_left_open, tails, false},
        {"no anchor in the backup: its rewrite only limits Tor", rewritten(no_anchor), no_anchor,
         true},
        {"no anchor in the backup, yet a server rule in the live file",
         "# Local resources\n            daddr 203.0.113.7 proto udp dport 1194 {mod owner "
         "uid-owner root ACCEPT;} \n" +
             rewritten(no_anchor),
         no_anchor, false},
        {"a backup with \\r\\n line ends and its rewrite", rewritten(small), with_crlf(small),
         false},
        {"a backup with \\r\\n line ends, identical", with_crlf(small), with_crlf(small), false},
        {"a backup with a lone \\r, identical", "# Local resources\r", "# Local resources\r",
         false},
        {"a rule with a port out of range",
         rewrite_ferm_config(small, "203.0.113.7", "udp", "99999"), small, false},
        {"a rule for icmp", rewrite_ferm_config(small, "203.0.113.7", "icmp", "1194"), small,
         false},
        {"a rule whose address carries a statement",
         rewrite_ferm_config(small, "203.0.113.7; ACCEPT", "udp", "1194"), small, false},
        {"a rule with its port before its proto",
         "# Local resources\n            daddr 203.0.113.7 dport 1194 proto udp {mod owner "
         "uid-owner root ACCEPT;} \nouterface tun0 mod owner uid-owner debian-tor ACCEPT;\n",
         small, false},
        {"a rule without its end",
         "# Local resources\n            daddr 203.0.113.7 proto udp dport 1194\nouterface tun0 "
         "mod owner uid-owner debian-tor ACCEPT;\n",
         small, false},
        {"an empty live file", "", small, false},
    };
    for (const ShowsCase& c : cases) {
        EXPECT_EQ(live_shows_backup(c.live, c.backup), c.shown) << c.what;
    }
}

// Catches a configuration Tails really shipped that its own live file, or
// velmo's rewrite of it, does not show (velmo could then never restore it
// after starting again), or one file shown by the other's rewrite.
TEST(LiveShowsBackup, RealTailsFilesAreShownByThemselvesAndTheirRewrites) {
    const std::string older = real_tails_ferm("tails-2019-04-08.conf");
    const std::string newer = real_tails_ferm("tails-2023-04-10.conf");
    for (const std::string* file : {&older, &newer}) {
        const std::string& other = file == &older ? newer : older;
        EXPECT_TRUE(live_shows_backup(*file, *file));
        EXPECT_TRUE(live_shows_backup(rewritten(*file), *file));
        EXPECT_TRUE(
            live_shows_backup(rewrite_ferm_config(*file, "2001:db8::7", "tcp", "443"), *file));
        EXPECT_FALSE(live_shows_backup(rewritten(*file), with_crlf(*file)));
        EXPECT_FALSE(live_shows_backup(rewritten(other), *file));
        EXPECT_FALSE(live_shows_backup(other, *file));
    }
}

}  // namespace
}  // namespace velmo
