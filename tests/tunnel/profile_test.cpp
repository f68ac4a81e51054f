// configure_ovpn inside the sandbox: the exact profile at OVPN_CONFIG_FILE,
// the user name's lower-casing and checks, and links planted in /tmp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firewall/support.h"
#include "platform/errors.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

using namespace test;

[[maybe_unused]] const ::testing::Environment* const sandbox_check =
    ::testing::AddGlobalTestEnvironment(new SandboxCheck);

const std::string PATH(OVPN_CONFIG_FILE);
const std::string MESSAGE = "\n[+] Configuring VPN settings.\n";

const std::string EXAMPLE =
    "client\n"
    "proto udp\n"
    "dev tun\n"
    "ca ca.crt\n"
    "cert alice.crt\n"
    "key alice.key\n"
    "remote 203.0.113.7 1194\n"
    "cipher AES-128-CBC\n"
    "verb 1\n"
    "mute 20\n"
    "pull-filter ignore \"ifconfig-ipv6 \"\n"
    "pull-filter ignore \"route-ipv6 \"\n"
    "keepalive 10 120\n"
    "comp-lzo\n"
    "persist-key\n"
    "persist-tun\n"
    "float\n"
    "resolv-retry infinite\n"
    "nobind\n"
    "auth-nocache\n"
    "remote-cert-tls server\n";

/// EXAMPLE with its variable parts changed.
std::string profile(const std::string& proto, const std::string& address, const std::string& port,
                    const std::string& user) {
    std::string text = EXAMPLE;
    auto swap = [&text](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
    };
    swap("proto udp\n", "proto " + proto + "\n");
    swap("cert alice.crt\n", "cert " + user + ".crt\n");
    swap("key alice.key\n", "key " + user + ".key\n");
    swap("remote 203.0.113.7 1194\n", "remote " + address + " " + port + "\n");
    return text;
}

class Profile : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* path :
             {OVPN_CONFIG_FILE.data(), "/tmp/victim", "/tmp/made-through-link"}) {
            remove_entry(path);
        }
    }
};

// Catches any byte of the profile out of place: a line, a space, a line end.
TEST_F(Profile, ExampleIsWrittenExactly) {
    for (const char* user : {"alice", "Alice", "ALICE"}) {
        SCOPED_TRACE(user);
        SetUp();
        mode_t old_mask = umask(022);
        std::string out =
            capture_stdout([&] { configure_ovpn("203.0.113.7", "udp", "1194", user); });
        umask(old_mask);
        EXPECT_EQ(out, MESSAGE);
        EXPECT_EQ(read_bytes(PATH), EXAMPLE);
        EXPECT_EQ(split_lines(EXAMPLE).size(), 21u);
        struct stat info;
        ASSERT_EQ(lstat(PATH.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
}

// Catches a lower-casing limited to A-Z or to one code point per character:
// umlauts, Greek final sigma, dotted capital I (two code points), titlecase
// digraphs and capital sharp s.
TEST_F(Profile, UserNameGetsTheFullUnicodeLowerCase) {
    const std::pair<const char*, const char*> names[] = {
        {"\xc3\x84LICE", "\xc3\xa4lice"},                          // ÄLICE -> älice
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ -> σας
        {"\xc4\xb0STANBUL", "i\xcc\x87stanbul"},                   // İSTANBUL -> i̇stanbul
        {"\xc7\x85"
         "EMAL",
         "\xc7\x86"
         "emal"},  // ǅEMAL -> ǆemal
        {"STRA\xe1\xba\x9e"
         "E",
         "stra\xc3\x9f"
         "e"},  // STRAẞE -> straße
        {"Alice-1.X_y@Example", "alice-1.x_y@example"},
        {"\xe5\xa4\xaa\xe9\x83\x8e", "\xe5\xa4\xaa\xe9\x83\x8e"},  // 太郎 has no case
    };
    for (const auto& [typed, lower] : names) {
        SCOPED_TRACE(typed);
        SetUp();
        std::string out =
            capture_stdout([&] { configure_ovpn("203.0.113.7", "udp", "1194", typed); });
        EXPECT_EQ(out, MESSAGE);
        EXPECT_EQ(read_bytes(PATH), profile("udp", "203.0.113.7", "1194", lower));
    }
}

/// EXAMPLE with the cert and key lines given.
std::string with_key_lines(const std::string& cert, const std::string& key) {
    std::string text = EXAMPLE;
    text.replace(text.find("cert alice.crt\n"), 15, "cert " + cert + "\n");
    text.replace(text.find("key alice.key\n"), 14, "key " + key + "\n");
    return text;
}

struct KeyLinesCase {
    const char* typed;
    std::string cert;
    std::string key;
};

// Catches a user name that starts with "#" or ";" written bare, which OpenVPN
// reads as a comment (leaving cert and key without a file), and quoting that
// reaches any other name: those lines must stay as they always were.
TEST_F(Profile, NamesStartingWithACommentSignAreQuoted) {
    const KeyLinesCase cases[] = {
        {"#Alice", "\"#alice.crt\"", "\"#alice.key\""},
        {";alice", "\";alice.crt\"", "\";alice.key\""},
        {"##", "\"##.crt\"", "\"##.key\""},
        {"al#ice", "al#ice.crt", "al#ice.key"},
        {"alice;", "alice;.crt", "alice;.key"},
        {"@alice", "@alice.crt", "@alice.key"},
    };
    for (const KeyLinesCase& c : cases) {
        SCOPED_TRACE(c.typed);
        SetUp();
        std::string out =
            capture_stdout([&] { configure_ovpn("203.0.113.7", "udp", "1194", c.typed); });
        EXPECT_EQ(out, MESSAGE);
        EXPECT_EQ(read_bytes(PATH), with_key_lines(c.cert, c.key));
    }
}

// Catches cert and key lines that the real OpenVPN reads otherwise than as the
// bundle's file names: it must name exactly those files when it cannot find them.
TEST_F(Profile, RealOpenVpnReadsTheKeyFileNames) {
    if (access("/usr/sbin/openvpn", X_OK) != 0) {
        GTEST_SKIP() << "/usr/sbin/openvpn is not installed";
    }
    const std::pair<const char*, const char*> names[] = {
        {"#Alice", "#alice"}, {";alice", ";alice"}, {"al#ice", "al#ice"}, {"alice", "alice"}};
    for (const auto& [typed, lower] : names) {
        SCOPED_TRACE(typed);
        SetUp();
        capture_stdout([&] { configure_ovpn("203.0.113.7", "udp", "1194", typed); });
        // Stops at the option check, before any network set-up (and this runs
        // in the sandbox's own network anyway).
        CommandResult openvpn =
            run_command("cd /tmp && timeout 30 /usr/sbin/openvpn --config " + PATH);
        EXPECT_NE(openvpn.status, 0);
        EXPECT_NE(openvpn.output.find("--cert fails with '" + std::string(lower) + ".crt'"),
                  std::string::npos)
            << openvpn.output;
        EXPECT_NE(openvpn.output.find("--key fails with '" + std::string(lower) + ".key'"),
                  std::string::npos)
            << openvpn.output;
    }
}

// Catches protocol, address or port changed on the way (case, zeros, form).
TEST_F(Profile, ServerValuesAreWrittenAsReceived) {
    capture_stdout([] { configure_ovpn("2001:db8::7", "tcp", "00443", "bob"); });
    EXPECT_EQ(read_bytes(PATH), profile("tcp", "2001:db8::7", "00443", "bob"));
    capture_stdout([] { configure_ovpn("Vpn-1.Example.ORG", "udp", "65535", "bob"); });
    EXPECT_EQ(read_bytes(PATH), profile("udp", "Vpn-1.Example.ORG", "65535", "bob"));
}

// Catches a second profile appended to, or merged with, the first one.
TEST_F(Profile, EachCallReplacesTheWholeFile) {
    capture_stdout([] {
        configure_ovpn(std::string(63, 'a') + "." + std::string(63, 'b') + ".example", "tcp", "443",
                       "someone-long");
        configure_ovpn("203.0.113.7", "udp", "1194", "alice");
    });
    EXPECT_EQ(read_bytes(PATH), EXAMPLE);
}

// Catches a user name that could break out of its line or its file name, or a
// check that runs after the message or the write.
TEST_F(Profile, RefusedUserNamesChangeNothing) {
    const std::vector<std::string> names = {
        "",
        " ",
        "al ice",
        "alice ",
        "al\tice",
        "al\nice",
        "al\rice",
        "al\vice",
        "al/ice",
        "../alice",
        "al\\ice",
        "al'ice",
        "al\"ice",
        "al\xc2\xa0ice",            // no-break space
        "al\xe2\x80\xa8ice",        // line separator
        "al\xe3\x80\x80ice",        // ideographic space
        "al\xc2\x85ice",            // next line
        "al\xffice",                // not UTF-8
        "al\xed\xa0\x80ice",        // an encoded surrogate
        std::string("al\0ice", 6),  // OpenVPN would read the file "al"
    };
    for (bool present : {false, true}) {
        for (const std::string& name : names) {
            SCOPED_TRACE((present ? "earlier profile, name " : "no profile, name ") + name);
            SetUp();
            if (present) {
                write_bytes(PATH, "earlier\n");
            }
            std::string out = "unset";
            EXPECT_THROW(
                capture_stdout([&] { configure_ovpn("203.0.113.7", "udp", "1194", name); }, &out),
                ValidationError);
            EXPECT_EQ(out, "");
            EXPECT_EQ(read_if_present(PATH),
                      present ? std::optional<std::string>("earlier\n") : std::nullopt);
        }
    }
}

// Catches server values that fail their form but still reach the profile.
TEST_F(Profile, RefusedServerValuesChangeNothing) {
    const std::vector<std::vector<std::string>> values = {
        {"203.0.113.7", "udp", "0"},    {"203.0.113.7", "udp", "65536"},
        {"203.0.113.7", "udp", ""},     {"203.0.113.7", "udp", "11 94"},
        {"203.0.113.7", "UDP", "1194"}, {"203.0.113.7 1194\nup /bin/sh", "udp", "1194"},
    };
    write_bytes(PATH, "earlier\n");
    for (const auto& v : values) {
        SCOPED_TRACE(v[0] + " " + v[1] + " " + v[2]);
        std::string out = "unset";
        EXPECT_THROW(capture_stdout([&] { configure_ovpn(v[0], v[1], v[2], "alice"); }, &out),
                     ValidationError);
        EXPECT_EQ(out, "");
        EXPECT_EQ(read_bytes(PATH), "earlier\n");
    }
}

// Catches the profile written through a link that another user planted at
// OVPN_CONFIG_FILE in the world-writable /tmp.
TEST_F(Profile, LinkAtTheProfileIsReplacedNotWrittenThrough) {
    for (const char* target : {"/tmp/victim", "/tmp/made-through-link", "/etc/ferm/ferm.conf"}) {
        SCOPED_TRACE(target);
        SetUp();
        write_bytes("/tmp/victim", "victim\n");
        std::optional<std::string> live = read_if_present("/etc/ferm/ferm.conf");
        make_symlink(target, PATH);

        capture_stdout([] { configure_ovpn("203.0.113.7", "udp", "1194", "alice"); });

        EXPECT_FALSE(is_symlink(PATH));
        EXPECT_EQ(read_bytes(PATH), EXAMPLE);
        EXPECT_EQ(read_bytes("/tmp/victim"), "victim\n");
        EXPECT_FALSE(entry_present("/tmp/made-through-link"));
        EXPECT_EQ(read_if_present("/etc/ferm/ferm.conf"), live);
    }
}

}  // namespace
}  // namespace velmo
