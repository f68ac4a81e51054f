// Preparation for one server inside the sandbox: what configure_tails,
// configure_ovpn and configure_ferm accept, what they print and which files
// they write, in which order, and how a host name is resolved through Tor's
// SOCKS port (a stand-in on the sandbox's 127.0.0.1:9050, or nothing there).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "firewall/firewall.h"
#include "firewall/support.h"
#include "harness/kept_tmp.h"
#include "platform/errors.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

using namespace test;
using namespace std::string_literals;

const std::string PROFILE_MESSAGE = "\n[+] Configuring VPN settings.\n";
const std::string FERM_MESSAGE = "[+] Configuring firewall.\n\n";

std::string profile_for(const std::string& address, const std::string& proto,
                        const std::string& port, const std::string& user) {
    return "client\nproto " + proto + "\ndev tun\nca ca.crt\ncert " + user + ".crt\nkey " + user +
           ".key\nremote " + address + " " + port +
           "\ncipher AES-128-CBC\nverb 1\nmute 20\npull-filter ignore \"ifconfig-ipv6 \"\n"
           "pull-filter ignore \"route-ipv6 \"\nkeepalive 10 120\ncomp-lzo\npersist-key\n"
           "persist-tun\nfloat\nresolv-retry infinite\nnobind\nauth-nocache\n"
           "remote-cert-tls server\n";
}

/// Everything in /tmp and the live file, by name.
std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    DIR* dir = opendir("/tmp");
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = "/tmp/" + name;
        if (test::kept_from_host(path)) {
            continue;
        }
        files[path] = is_symlink(path) ? "link" : read_if_present(path).value_or("?");
    }
    closedir(dir);
    files[LIVE] = read_bytes(LIVE);
    return files;
}

/// RESOLVE answers of a SOCKS port: 203.0.113.10, and Tor's "host unreachable".
const std::string RESOLVED = "\x05\x00\x00\x01\xcb\x00\x71\x0a\x00\x00"s;
const std::string HOST_UNREACHABLE = "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s;

/// Tor's SOCKS port on 127.0.0.1:9050 as far as RESOLVE goes: in a thread of
/// its own it answers every request with `answer` and notes the names asked
/// for.
class FakeTor {
  public:
    explicit FakeTor(std::string answer) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9050);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0) {
            int err = errno;
            if (listener_ >= 0) {
                close(listener_);
            }
            throw std::runtime_error(std::string("fake Tor: ") + std::strerror(err));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeTor() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    FakeTor(const FakeTor&) = delete;
    FakeTor& operator=(const FakeTor&) = delete;

    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

  private:
    static std::string receive(int fd, size_t size) {
        std::string data;
        char buffer[256];
        while (data.size() < size) {
            ssize_t got = recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
            if (got <= 0) {
                break;
            }
            data.append(buffer, static_cast<size_t>(got));
        }
        return data;
    }

    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 50) != 1) {
                continue;
            }
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            timeval patience{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            receive(fd, 3);
            send(fd, "\x05\x00", 2, MSG_NOSIGNAL);
            std::string head = receive(fd, 5);
            std::string name =
                head.size() == 5 ? receive(fd, static_cast<unsigned char>(head[4])) : "";
            receive(fd, 2);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                names_.push_back(name);
            }
            send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }

    std::string answer_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::thread thread_;
};

/// A host name of 253 characters, the longest allowed: four labels, three of
/// them of the longest allowed length, 63 characters.
const std::string LONG_HOST_NAME = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(61, 'd');

struct Invalid {
    const char* what;
    std::string address;
    std::string port;
    std::string proto;
};

std::vector<Invalid> invalid_values() {
    std::vector<Invalid> cases = {
        {"port 0", "203.0.113.7", "0", "udp"},
        {"port 65536", "203.0.113.7", "65536", "udp"},
        {"port 99999", "203.0.113.7", "99999", "udp"},
        {"port 000000", "203.0.113.7", "000000", "udp"},
        {"empty port", "203.0.113.7", "", "udp"},
        {"port with a leading space", "203.0.113.7", " 1194", "udp"},
        {"port with a space inside", "203.0.113.7", "11 94", "udp"},
        {"port with a letter", "203.0.113.7", "11a4", "udp"},
        {"port with a line end", "203.0.113.7", "1194\n", "udp"},
        {"port with a sign", "203.0.113.7", "+1194", "udp"},
        {"port with non-ASCII digits", "203.0.113.7", "\xd9\xa1\xd9\xa1", "udp"},
        {"proto in capitals", "203.0.113.7", "1194", "UDP"},
        {"proto icmp", "203.0.113.7", "1194", "icmp"},
        {"empty proto", "203.0.113.7", "1194", ""},
        {"proto with a space", "203.0.113.7", "1194", "udp "},
        {"empty address", "", "1194", "udp"},
        {"address with a space", "203.0.113.7 ", "1194", "udp"},
        {"address with a semicolon", "203.0.113.7;", "1194", "udp"},
        {"address with a brace", "vpn{", "1194", "udp"},
        {"address with a closing brace", "vpn}", "1194", "udp"},
        {"address with a double quote", "vpn\"", "1194", "udp"},
        {"address with a single quote", "vpn'", "1194", "udp"},
        {"address with a line end", "vpn\nACCEPT", "1194", "udp"},
        {"address with a carriage return", "vpn\r", "1194", "udp"},
        {"address with a NUL", std::string("vpn\0x", 5), "1194", "udp"},
        {"address with a slash", "203.0.113.0/24", "1194", "udp"},
        {"address with a dollar", "$amnesia_uid", "1194", "udp"},
        {"IPv6 literal in brackets", "[2001:db8::7]", "1194", "udp"},
        {"IPv6 literal with a zone", "fe80::1%lo", "1194", "udp"},
        {"non-ASCII host name",
         "b\xc3\xbc"
         "cher.example",
         "1194", "udp"},
        {"254-character host name", LONG_HOST_NAME + "b", "1194", "udp"},
        {"host name starting with a hyphen", "-x", "1194", "udp"},
        {"a lone dot", ".", "1194", "udp"},
        {"host name with an empty label", "a..b", "1194", "udp"},
        {"label starting with a hyphen", "-1.example", "1194", "udp"},
        {"label ending with a hyphen", "vpn-.example", "1194", "udp"},
        {"host name with a trailing dot", "vpn.example.", "1194", "udp"},
        {"host name with a leading dot", ".vpn.example", "1194", "udp"},
        {"64-character label", std::string(64, 'a') + ".example", "1194", "udp"},
        {"host name with an underscore", "vpn_1.example", "1194", "udp"},
    };
    return cases;
}

class Preparation : public ::testing::Test {
  protected:
    void SetUp() override {
        live_ = tails_ferm();
        reset_client_files(live_);
        forget_backup();
    }
    void TearDown() override { forget_backup(); }

    /// Every entry point refuses `server` (given also as separate values when
    /// they are text) with nothing printed and no file changed.
    void expect_refused_everywhere(const std::string& what, const ServerRecord& server) {
        SCOPED_TRACE(what);
        auto before = snapshot();
        std::string out = "unset";
        try {
            capture_stdout([&] { configure_tails(server, "alice"); }, &out);
            ADD_FAILURE() << "configure_tails accepted it";
        } catch (const ValidationError&) {
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(snapshot(), before);

        if (!server.is_object() || !server.contains("address") || !server.contains("port") ||
            !server.contains("proto") || !server["address"].is_string() ||
            !server["port"].is_string() || !server["proto"].is_string()) {
            return;
        }
        std::string address = server["address"], port = server["port"], proto = server["proto"];
        out = "unset";
        try {
            capture_stdout([&] { configure_ovpn(address, proto, port, "alice"); }, &out);
            ADD_FAILURE() << "configure_ovpn accepted it";
        } catch (const ValidationError&) {
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(snapshot(), before);
        out = "unset";
        try {
            capture_stdout([&] { configure_ferm(address, proto, port); }, &out);
            ADD_FAILURE() << "configure_ferm accepted it";
        } catch (const ValidationError&) {
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(snapshot(), before);
    }

    std::string live_;
};

// Catches a value that could break out of the ferm rule or the profile line, a
// host name not in its standard form, or a check that runs only after a
// message or a file change.
TEST_F(Preparation, InvalidValuesAreRefusedBeforeAnythingHappens) {
    for (bool files_present : {false, true}) {
        SetUp();
        if (files_present) {
            write_bytes(BACKUP, "backup\n");
            write_bytes(REWRITE, "rewrite\n");
            write_bytes(PROFILE, "profile\n");
        }
        for (const Invalid& c : invalid_values()) {
            ServerRecord server = {
                {"name", "x"}, {"address", c.address}, {"port", c.port}, {"proto", c.proto}};
            expect_refused_everywhere(
                std::string(c.what) + (files_present ? ", files present" : ", no files"), server);
        }
    }
}

// Catches a record of the wrong shape being read anyway (a port sent as a
// JSON number, a missing member) instead of refused before any write.
TEST_F(Preparation, MalformedRecordsAreRefusedBeforeAnythingHappens) {
    const std::vector<std::pair<const char*, ServerRecord>> records = {
        {"no address", {{"port", "1194"}, {"proto", "udp"}}},
        {"no port", {{"address", "203.0.113.7"}, {"proto", "udp"}}},
        {"no proto", {{"address", "203.0.113.7"}, {"port", "1194"}}},
        {"port as a JSON number", {{"address", "203.0.113.7"}, {"port", 1194}, {"proto", "udp"}}},
        {"address as an array",
         {{"address", ServerRecord::array({"203.0.113.7"})}, {"port", "1194"}, {"proto", "udp"}}},
        {"proto null", {{"address", "203.0.113.7"}, {"port", "1194"}, {"proto", nullptr}}},
        {"record is an array", ServerRecord::array({"203.0.113.7", "1194", "udp"})},
        {"record is text", ServerRecord("203.0.113.7")},
    };
    for (const auto& [what, server] : records) {
        expect_refused_everywhere(what, server);
    }
}

// Catches valid literals refused, or sent to Tor for a resolution they do
// not need: IPv4 and IPv6 literals, the ends of the port range, tcp.
TEST_F(Preparation, ValidLiteralsAreAcceptedAsTheyAre) {
    const std::vector<Invalid> valid = {
        {"IPv4 literal", "203.0.113.7", "1194", "udp"},
        {"IPv4 literal with leading zeros", "010.001.000.255", "1194", "udp"},
        {"IPv6 literal", "2001:db8::7", "1194", "udp"},
        {"IPv6 loopback", "::1", "1194", "tcp"},
        {"IPv6 with IPv4 tail", "::ffff:192.0.2.1", "443", "tcp"},
        {"lowest port", "203.0.113.7", "1", "udp"},
        {"highest port", "203.0.113.7", "65535", "tcp"},
        {"five digits with leading zeros", "203.0.113.7", "00080", "tcp"},
    };
    FakeTor tor(RESOLVED);
    for (const Invalid& c : valid) {
        SCOPED_TRACE(c.what);
        SetUp();
        ServerRecord server = {{"address", c.address}, {"port", c.port}, {"proto", c.proto}};
        std::string out;
        bool accepted = false;
        EXPECT_NO_THROW(out = capture_stdout([&] { accepted = configure_tails(server, "alice"); }));
        EXPECT_TRUE(accepted);
        EXPECT_EQ(out, PROFILE_MESSAGE + FERM_MESSAGE);
        EXPECT_EQ(read_if_present(PROFILE), profile_for(c.address, c.proto, c.port, "alice"));
        EXPECT_EQ(read_if_present(REWRITE), rewrite_ferm_config(live_, c.address, c.proto, c.port));
    }
    EXPECT_TRUE(tor.names().empty()) << "a literal was sent to Tor";
}

// Catches a host name that reaches the profile or the firewall rule instead
// of the address that Tor found for it (root's own lookup would go past Tor,
// which is stopped during the launch), or a name asked for in another form:
// host names of the longest allowed length and label length, of one label,
// starting with a digit, IDNA.
TEST_F(Preparation, HostNamesGoInAsTheAddressTorFound) {
    const std::vector<Invalid> valid = {
        {"host name", "vpn-1.Example.ORG", "1194", "udp"},
        {"253-character host name", LONG_HOST_NAME, "1194", "udp"},
        {"single-label host name", "vpn", "1194", "udp"},
        {"labels of one character and starting with a digit", "1.a.b-c.9z", "1194", "udp"},
        {"63-character label, hyphens inside",
         std::string(31, 'x') + "-" + std::string(31, 'y') + ".example", "1194", "udp"},
        {"IDNA host name", "xn--bcher-kva.example", "443", "tcp"},
    };
    for (const Invalid& c : valid) {
        SCOPED_TRACE(c.what);
        SetUp();
        FakeTor tor(RESOLVED);
        ServerRecord server = {{"address", c.address}, {"port", c.port}, {"proto", c.proto}};
        std::string out;
        bool accepted = false;
        EXPECT_NO_THROW(out = capture_stdout([&] { accepted = configure_tails(server, "alice"); }));
        EXPECT_TRUE(accepted);
        EXPECT_EQ(out, PROFILE_MESSAGE + FERM_MESSAGE);
        EXPECT_EQ(tor.names(), std::vector<std::string>{c.address});
        EXPECT_EQ(read_if_present(PROFILE), profile_for("203.0.113.10", c.proto, c.port, "alice"));
        EXPECT_EQ(read_if_present(REWRITE),
                  rewrite_ferm_config(live_, "203.0.113.10", c.proto, c.port));
    }
}

// Catches a host name that Tor could not resolve going on to write files (a
// profile or rule with the name in it, for root to resolve past Tor) or
// failing without the one line that says why.
TEST_F(Preparation, HostNameThatTorCannotResolveWritesNothing) {
    ServerRecord server = {{"address", "vpn.example.org"}, {"port", "1194"}, {"proto", "udp"}};
    auto expect_not_connected = [&](const std::string& reason) {
        auto before = snapshot();
        std::string out;
        bool accepted = true;
        EXPECT_NO_THROW(out = capture_stdout([&] { accepted = configure_tails(server, "alice"); }));
        EXPECT_FALSE(accepted);
        EXPECT_EQ(out, "\n[-] Not connected: could not resolve vpn.example.org through Tor: " +
                           reason + ".\n");
        EXPECT_EQ(snapshot(), before);
    };
    {
        SCOPED_TRACE("nothing listens on Tor's SOCKS port");
        expect_not_connected("cannot reach Tor's SOCKS port 127.0.0.1:9050: Connection refused");
    }
    {
        SCOPED_TRACE("Tor finds no address");
        FakeTor tor(HOST_UNREACHABLE);
        expect_not_connected("host unreachable");
        EXPECT_EQ(tor.names(), std::vector<std::string>{"vpn.example.org"});
    }
    {
        SCOPED_TRACE("files of an earlier preparation stay as they were");
        write_bytes(PROFILE, "profile\n");
        write_bytes(REWRITE, "rewrite\n");
        expect_not_connected("cannot reach Tor's SOCKS port 127.0.0.1:9050: Connection refused");
    }
}

// Catches the firewall written before the profile, messages out of order,
// values altered on the way, or extra record members leaking into a file.
TEST_F(Preparation, WritesProfileThenFirewallForTheRecord) {
    ServerRecord plain = {{"address", "203.0.113.7"}, {"port", "1194"}, {"proto", "udp"}};
    ServerRecord extra = {{"status", "1"},    {"name", "Iceland 1"}, {"address", "203.0.113.7"},
                          {"load", 37},       {"port", "1194"},      {"proto", "udp"},
                          {"country", "is {"}};
    std::string expected_profile = profile_for("203.0.113.7", "udp", "1194", "alice");
    std::string expected_rewrite = rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194");
    for (const ServerRecord& server : {plain, extra}) {
        SetUp();
        bool accepted = false;
        std::string out = capture_stdout([&] { accepted = configure_tails(server, "Alice"); });
        EXPECT_TRUE(accepted);
        EXPECT_EQ(out, "\n[+] Configuring VPN settings.\n[+] Configuring firewall.\n\n");
        EXPECT_EQ(read_if_present(PROFILE), expected_profile);
        EXPECT_EQ(read_if_present(REWRITE), expected_rewrite);
        EXPECT_EQ(read_if_present(BACKUP), live_);
    }

    // The profile comes first: with the live file gone, the firewall step
    // fails and the profile is already there.
    SetUp();
    remove_entry(LIVE);
    std::string out;
    EXPECT_THROW(capture_stdout([&] { configure_tails(plain, "alice"); }, &out), SystemError);
    EXPECT_EQ(out, PROFILE_MESSAGE + FERM_MESSAGE);
    EXPECT_EQ(read_if_present(PROFILE), expected_profile);
    EXPECT_FALSE(entry_present(BACKUP));
    EXPECT_FALSE(entry_present(REWRITE));
}

// Catches the firewall touched after the profile step refused the user name.
TEST_F(Preparation, RefusedUserNameTouchesNoFirewallFile) {
    ServerRecord server = {{"address", "203.0.113.7"}, {"port", "1194"}, {"proto", "udp"}};
    for (const char* user : {"", "al ice", "al/ice", "al'ice"}) {
        SCOPED_TRACE(user);
        SetUp();
        std::string out = "unset";
        EXPECT_THROW(capture_stdout([&] { configure_tails(server, user); }, &out), ValidationError);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(entry_present(PROFILE));
        EXPECT_FALSE(entry_present(BACKUP));
        EXPECT_FALSE(entry_present(REWRITE));
    }
}

// Catches two preparations in a row leaving traces of the first server.
TEST_F(Preparation, SecondPreparationDescribesOnlyTheSecondServer) {
    capture_stdout([] {
        configure_tails({{"address", "203.0.113.7"}, {"port", "1194"}, {"proto", "udp"}}, "alice");
        configure_tails({{"address", "2001:db8::7"}, {"port", "443"}, {"proto", "tcp"}}, "bob");
    });
    EXPECT_EQ(read_if_present(PROFILE), profile_for("2001:db8::7", "tcp", "443", "bob"));
    EXPECT_EQ(read_if_present(REWRITE), rewrite_ferm_config(live_, "2001:db8::7", "tcp", "443"));
    EXPECT_EQ(read_if_present(BACKUP), live_);
}

}  // namespace
}  // namespace velmo
