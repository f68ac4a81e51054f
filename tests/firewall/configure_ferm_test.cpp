// configure_ferm with its real paths, inside the sandbox: the backup's life
// cycle, the rewrite file, and links planted in /tmp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "firewall/firewall.h"
#include "firewall/support.h"
#include "harness/kept_tmp.h"
#include "platform/errors.h"

namespace velmo {
namespace {

using namespace test;

const std::string MESSAGE = "[+] Configuring firewall.\n\n";

std::string with_crlf(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

class ConfigureFerm : public ::testing::Test {
  protected:
    void SetUp() override {
        live_ = tails_ferm();
        reset_client_files(live_);
        for (const char* path : {"/tmp/victim", "/tmp/made-through-link"}) {
            remove_entry(path);
        }
    }
    std::string live_;
};

// Catches a backup that is not a byte copy (line ends translated) or a rewrite
// taken from anything but the backup.
TEST_F(ConfigureFerm, FirstCallMakesByteCopyBackupAndRewritesIt) {
    std::string live = with_crlf(live_);
    write_bytes(LIVE, live);

    std::string out = capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });

    EXPECT_EQ(out, MESSAGE);
    EXPECT_EQ(read_bytes(BACKUP), live);
    EXPECT_EQ(read_bytes(LIVE), live);
    EXPECT_EQ(read_bytes(REWRITE), rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194"));
    EXPECT_EQ(read_bytes(REWRITE).find('\r'), std::string::npos);
}

// Catches a backup that is refreshed from, or a rewrite that reads, a live file
// that already holds an earlier rewrite.
TEST_F(ConfigureFerm, PresentBackupIsLeftAloneAndUsed) {
    std::string backup = "# Local resources\nmod owner uid-owner debian-tor ACCEPT;\n";
    write_bytes(BACKUP, backup);
    std::string live = rewrite_ferm_config(live_, "192.0.2.99", "tcp", "443");
    write_bytes(LIVE, live);

    std::string out = capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });

    EXPECT_EQ(out, MESSAGE);
    EXPECT_EQ(read_bytes(BACKUP), backup);
    EXPECT_EQ(read_bytes(LIVE), live);
    EXPECT_EQ(read_bytes(REWRITE),
              "# Local resources\n"
              "            daddr 203.0.113.7 proto udp dport 1194 {mod owner uid-owner root "
              "ACCEPT;} \n"
              "outerface tun0 mod owner uid-owner debian-tor ACCEPT;\n");
}

// Catches rules that accumulate across calls or a Tor rule limited twice, and a
// backup not taken afresh after a restore.
TEST_F(ConfigureFerm, EachCallRewritesTheBackupAfresh) {
    capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });
    capture_stdout([] { configure_ferm("198.51.100.20", "tcp", "443"); });

    std::string second = read_bytes(REWRITE);
    EXPECT_EQ(second, rewrite_ferm_config(live_, "198.51.100.20", "tcp", "443"));
    EXPECT_EQ(second.find("203.0.113.7"), std::string::npos);
    EXPECT_EQ(second.find("outerface tun0 outerface"), std::string::npos);
    EXPECT_EQ(read_bytes(BACKUP), live_);

    // A restore moves the backup over the live file; the next call backs up anew.
    std::string restored = "# Local resources\n";
    ASSERT_EQ(rename(BACKUP, "/tmp/restored"), 0);
    write_bytes(LIVE, restored);
    capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });
    EXPECT_EQ(read_bytes(BACKUP), restored);
    EXPECT_EQ(read_bytes(REWRITE), rewrite_ferm_config(restored, "203.0.113.7", "udp", "1194"));
    remove_entry("/tmp/restored");
}

// Catches a rewrite written through a link planted at /tmp/ferm.conf, which
// would let another user steer the client's write (here onto the live file).
TEST_F(ConfigureFerm, LinkAtRewriteIsReplacedNotWrittenThrough) {
    for (const char* target : {LIVE, "/tmp/victim", "/tmp/made-through-link"}) {
        SCOPED_TRACE(target);
        SetUp();
        write_bytes("/tmp/victim", "victim\n");
        make_symlink(target, REWRITE);

        capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });

        EXPECT_FALSE(is_symlink(REWRITE));
        EXPECT_EQ(read_bytes(REWRITE), rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194"));
        EXPECT_EQ(read_bytes(LIVE), live_);
        EXPECT_EQ(read_bytes("/tmp/victim"), "victim\n");
        EXPECT_FALSE(entry_present("/tmp/made-through-link"));
    }
}

// Catches a backup made or read through a planted link: the link's target
// would become the base of a firewall that root installs.
TEST_F(ConfigureFerm, LinkAtBackupIsRefused) {
    for (const char* target : {"/tmp/victim", "/tmp/made-through-link", LIVE}) {
        SCOPED_TRACE(target);
        SetUp();
        write_bytes("/tmp/victim", "# Local resources\nattacker ACCEPT;\n");
        make_symlink(target, BACKUP);

        std::string out;
        try {
            capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); }, &out);
            ADD_FAILURE() << "a link at the backup was accepted";
        } catch (const SystemError& e) {
            EXPECT_STREQ(e.what(), "open /tmp/ferm.conf.back: is a symbolic link");
        }
        EXPECT_EQ(out, MESSAGE);
        EXPECT_TRUE(is_symlink(BACKUP));
        EXPECT_FALSE(entry_present(REWRITE));
        EXPECT_FALSE(entry_present("/tmp/made-through-link"));
        EXPECT_EQ(read_bytes("/tmp/victim"), "# Local resources\nattacker ACCEPT;\n");
        EXPECT_EQ(read_bytes(LIVE), live_);
    }
}

// Catches a backup of another user's making taken as the base of the rewrite.
TEST_F(ConfigureFerm, BackupOfAnotherUserIsRefused) {
    write_bytes(BACKUP, "# Local resources\nattacker ACCEPT;\n");
    ASSERT_EQ(chown(BACKUP, uid_of("nobody"), uid_of("nobody")), 0);

    std::string out;
    try {
        capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); }, &out);
        ADD_FAILURE() << "another user's backup was accepted";
    } catch (const SystemError& e) {
        EXPECT_STREQ(e.what(), "open /tmp/ferm.conf.back: belongs to another user");
    }
    EXPECT_EQ(out, MESSAGE);
    EXPECT_FALSE(entry_present(REWRITE));
}

// Catches a backup that is not text being written out as a firewall anyway.
TEST_F(ConfigureFerm, UndecodableBackupFailsAndWritesNoRewrite) {
    write_bytes(BACKUP, "# Local resources\n\xff\xfe\n");
    write_bytes(REWRITE, "earlier\n");
    EXPECT_THROW(capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); }), Failure);
    EXPECT_EQ(read_bytes(REWRITE), "earlier\n");
}

// Catches a missing live file reported as success, or a backup made anyway.
TEST_F(ConfigureFerm, MissingLiveFileFailsAfterTheMessage) {
    remove_entry(LIVE);
    std::string out;
    try {
        capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); }, &out);
        ADD_FAILURE() << "no live file, yet success";
    } catch (const SystemError& e) {
        EXPECT_STREQ(e.what(), "open /etc/ferm/ferm.conf: No such file or directory");
    }
    EXPECT_EQ(out, MESSAGE);
    EXPECT_FALSE(entry_present(BACKUP));
    EXPECT_FALSE(entry_present(REWRITE));
}

/// Runs configure_ferm as `uid` in a child; returns "ok" or the failure text.
std::string configure_ferm_as(uid_t uid) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    int status = run_as(uid, [&] {
        close(fds[0]);
        std::string outcome = "ok";
        try {
            capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        return write(fds[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size())
                   ? 0
                   : 1;
    });
    close(fds[1]);
    std::string outcome;
    char buffer[512];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        outcome.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    return status == 0 ? outcome : "child failed with status " + std::to_string(status);
}

// Catches files written with root's rights, or another user's file in the
// sticky /tmp replaced or used, when the client runs as amnesia as on Tails.
TEST_F(ConfigureFerm, AsAmnesiaWritesOwnFilesAndRefusesOthers) {
    uid_t amnesia = uid_of("amnesia");
    EXPECT_EQ(configure_ferm_as(amnesia), "ok");
    struct stat info;
    ASSERT_EQ(lstat(BACKUP, &info), 0);
    EXPECT_EQ(info.st_uid, amnesia);
    ASSERT_EQ(lstat(REWRITE, &info), 0);
    EXPECT_EQ(info.st_uid, amnesia);
    EXPECT_EQ(read_bytes(REWRITE), rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194"));

    // Root's files in the sticky /tmp stand in for those of another user.
    SetUp();
    write_bytes(REWRITE, "planted\n");
    EXPECT_EQ(configure_ferm_as(amnesia), "write /tmp/ferm.conf: Operation not permitted");
    EXPECT_EQ(read_bytes(REWRITE), "planted\n");
    EXPECT_EQ(read_bytes(BACKUP), live_);
    EXPECT_EQ(tmp_listing(), "ferm.conf\nferm.conf.back\n") << "a temporary file was left behind";

    SetUp();
    write_bytes(BACKUP, "# Local resources\nplanted ACCEPT;\n");
    EXPECT_EQ(configure_ferm_as(amnesia), "open /tmp/ferm.conf.back: belongs to another user");
    EXPECT_FALSE(entry_present(REWRITE));
}

}  // namespace
}  // namespace velmo
