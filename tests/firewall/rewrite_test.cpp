// The text rewrite of a ferm configuration for one server, on its own: no file
// is read but the fixtures.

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

}  // namespace
}  // namespace velmo
