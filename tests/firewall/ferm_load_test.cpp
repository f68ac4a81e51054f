// The rewrite of the real Tails configuration loaded by real ferm inside the
// sandbox's private network namespace: the rules in force, and what they let
// through. ferm on Debian 12 drives the legacy iptables tools, so the rules are
// read back with iptables-legacy.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/support.h"

namespace velmo {
namespace {

using namespace test;

std::vector<std::string> rules(const std::string& tool, const std::string& table = "filter") {
    CommandResult listed = run_command(tool + " -t " + table + " -S");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return split_lines(listed.output);
}

struct Ruleset {
    std::vector<std::string> filter, nat, filter6;
};

Ruleset rules_in_force() {
    return {rules("iptables-legacy"), rules("iptables-legacy", "nat"), rules("ip6tables-legacy")};
}

void load(const std::string& config) {
    CommandResult loaded = run_command("ferm " + config);
    ASSERT_EQ(loaded.status, 0) << loaded.output;
}

/// The rules of the system's configuration with the changes that the rewrite
/// promises: the server rule right behind the first OUTPUT rule (the anchor
/// stands there), and every debian-tor rule limited to tun0.
std::vector<std::string> promised(const std::vector<std::string>& system_rules,
                                  const std::string& server_rule) {
    const std::string tor = "--uid-owner " + std::to_string(uid_of("debian-tor")) + " ";
    std::vector<std::string> result;
    for (const std::string& rule : system_rules) {
        if (rule.find(tor) != std::string::npos) {
            EXPECT_EQ(rule.rfind("-A OUTPUT ", 0), 0u) << rule;
            result.push_back("-A OUTPUT -o tun0 " + rule.substr(10));
        } else {
            result.push_back(rule);
        }
        if (rule == "-A OUTPUT -m state --state ESTABLISHED -j ACCEPT") {
            result.push_back(server_rule);
        }
    }
    return result;
}

class FermLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_client_files(tails_ferm());
        load(LIVE);
        system_ = rules_in_force();
    }
    Ruleset system_;
};

// Catches a test setup in which the system's rules would already let root
// reach a server or limit Tor: the rewrite must be what makes the difference.
TEST_F(FermLoad, SystemConfigurationHasNoServerRuleAndTorUnlimited) {
    const std::string tor = "--uid-owner " + std::to_string(uid_of("debian-tor")) + " ";
    int tor_rules = 0;
    for (const std::string& rule : system_.filter) {
        EXPECT_EQ(rule.find("203.0.113.7"), std::string::npos) << rule;
        if (rule.find("--uid-owner 0 ") != std::string::npos) {
            EXPECT_NE(rule.find("-d 127.0.0.1/32 -o lo "), std::string::npos) << rule;
        }
        if (rule.find(tor) != std::string::npos) {
            ++tor_rules;
            EXPECT_EQ(rule.find("tun0"), std::string::npos) << rule;
        }
    }
    EXPECT_EQ(tor_rules, 2);
}

struct Server {
    const char* address;
    const char* proto;
    const char* port;
    const char* rule;
};

// Catches a rewrite that real ferm refuses, or that loads without an ACCEPT for
// root to the server, with a Tor rule not limited to tun0, or with any other
// change to the rules in force. The calls follow each other without a restore,
// so each load shows that only the latest server's rule is there.
TEST_F(FermLoad, RewriteLoadsWithExactlyThePromisedRules) {
    const Server servers[] = {
        {"203.0.113.7", "udp", "1194",
         "-A OUTPUT -d 203.0.113.7/32 -p udp -m udp --dport 1194 -m owner --uid-owner 0 -j ACCEPT"},
        {"198.51.100.20", "tcp", "443",
         "-A OUTPUT -d 198.51.100.20/32 -p tcp -m tcp --dport 443 -m owner --uid-owner 0 -j "
         "ACCEPT"},
        // A host name is resolved when the rules are loaded (here through /etc/hosts).
        {"api.velmo.test", "udp", "00053",
         "-A OUTPUT -d 127.0.0.1/32 -p udp -m udp --dport 53 -m owner --uid-owner 0 -j ACCEPT"},
    };
    for (const Server& server : servers) {
        SCOPED_TRACE(server.address);
        capture_stdout([&] { configure_ferm(server.address, server.proto, server.port); });
        load(REWRITE);
        Ruleset now = rules_in_force();
        EXPECT_EQ(now.filter, promised(system_.filter, server.rule));
        EXPECT_EQ(now.nat, system_.nat);
        EXPECT_EQ(now.filter6, system_.filter6);
    }
}

// Documents where real ferm disagrees with the rewrite: the server rule lands
// in the IPv4 part of Tails' configuration, so an IPv6 server makes the load
// fail. Catches a failure that would leave the firewall half changed: ferm must
// roll back to the rules in force.
TEST_F(FermLoad, IPv6ServerRewriteIsRefusedAndRulesInForceStay) {
    capture_stdout([] { configure_ferm("2001:db8::7", "udp", "1194"); });
    CommandResult loaded = run_command("ferm " + std::string(REWRITE));
    EXPECT_NE(loaded.status, 0);
    EXPECT_NE(loaded.output.find("host/network `2001:db8::7' not found"), std::string::npos)
        << loaded.output;
    Ruleset now = rules_in_force();
    EXPECT_EQ(now.filter, system_.filter);
    EXPECT_EQ(now.nat, system_.nat);
    EXPECT_EQ(now.filter6, system_.filter6);
}

/// 0 when `uid` can send one UDP datagram to address:port, else the errno.
int send_udp_as(uid_t uid, const char* address, uint16_t port) {
    return run_as(uid, [&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        ssize_t sent = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return sent == 1 ? 0 : errno;
    });
}

void run_or_fail(const std::string& command) {
    CommandResult result = run_command(command);
    ASSERT_EQ(result.status, 0) << command << ": " << result.output;
}

// Catches rules that list right but do not act: datagrams from root to the
// server pass, everything else of root and amnesia stays blocked, and Tor's
// traffic passes through tun0 only. The devices live in the sandbox's own
// network namespace; nothing leaves it.
TEST_F(FermLoad, LoadedRewriteLetsThroughExactlyWhatItPromises) {
    run_or_fail("ip link add velmo-v0 type veth peer name velmo-v1");
    run_or_fail("ip link set velmo-v0 up && ip link set velmo-v1 up");
    run_or_fail("ip addr add 203.0.113.1/24 dev velmo-v0");
    run_or_fail("ip tuntap add dev tun0 mode tun && ip link set tun0 up");
    run_or_fail("ip addr add 198.51.100.2/24 dev tun0");
    uid_t tor = uid_of("debian-tor");
    uid_t amnesia = uid_of("amnesia");

    EXPECT_EQ(send_udp_as(0, "203.0.113.7", 1194), EPERM) << "root before the rewrite";
    EXPECT_EQ(send_udp_as(tor, "203.0.113.7", 53), 0) << "Tor before the rewrite";

    capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });
    load(REWRITE);

    EXPECT_EQ(send_udp_as(0, "203.0.113.7", 1194), 0) << "root to the server";
    EXPECT_EQ(send_udp_as(0, "203.0.113.7", 1195), EPERM) << "root to another port";
    EXPECT_EQ(send_udp_as(0, "203.0.113.8", 1194), EPERM) << "root to another address";
    EXPECT_EQ(send_udp_as(amnesia, "203.0.113.7", 1194), EPERM) << "amnesia to the server";
    EXPECT_EQ(send_udp_as(tor, "203.0.113.7", 53), EPERM) << "Tor outside the tunnel";
    EXPECT_EQ(send_udp_as(tor, "198.51.100.1", 53), 0) << "Tor through tun0";

    run_command("ip link del velmo-v0; ip link del tun0");
}

}  // namespace
}  // namespace velmo
