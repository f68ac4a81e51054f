// configure_ferm with its real paths, inside the sandbox: the backup's life
// cycle, which backups velmo vouches for, the rewrite file and its digest, and
// links and swapped files planted in /tmp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "firewall/firewall.h"
#include "firewall/support.h"
#include "harness/kept_tmp.h"
#include "harness/messages.h"
#include "platform/errors.h"

namespace velmo {
namespace {

using namespace test;

const std::string EARLIER_REWRITE = "an earlier rewrite\n";

/// Runs configure_ferm for 203.0.113.7 udp 1194; its result, and what it
/// printed in `out`.
bool configure(std::string* out = nullptr) {
    bool result = false;
    std::string printed =
        capture_stdout([&] { result = configure_ferm("203.0.113.7", "udp", "1194"); });
    if (out != nullptr) {
        *out = printed;
    }
    return result;
}

/// The digest that root's check computes of `path`.
std::string sha256sum_of(const std::string& path) {
    CommandResult summed = run_command("sha256sum <" + path);
    EXPECT_EQ(summed.status, 0) << summed.output;
    return summed.output.substr(0, summed.output.find(' '));
}

class ConfigureFerm : public ::testing::Test {
  protected:
    void SetUp() override {
        live_ = tails_ferm();
        reset_client_files(live_);
        ASSERT_EQ(chown("/etc/ferm", 0, 0), 0);
        ASSERT_EQ(chmod("/etc/ferm", 0755), 0);
        forget_backup();
        for (const char* path : {"/tmp/victim", "/tmp/made-through-link"}) {
            remove_entry(path);
        }
    }
    void TearDown() override {
        forget_backup();
        EXPECT_EQ(chmod("/etc/ferm", 0755), 0);
    }

    /// configure_ferm refuses with `line`: no rewrite written (an earlier one
    /// stays), no digest to install, backup and live file untouched.
    void expect_refused(const std::string& line) {
        write_bytes(REWRITE, EARLIER_REWRITE);
        const std::optional<std::string> backup = read_if_present(BACKUP);
        const std::string live = read_bytes(LIVE);
        std::string out;
        EXPECT_FALSE(configure(&out));
        EXPECT_EQ(out, says::CONFIGURING_FIREWALL + line);
        EXPECT_EQ(read_bytes(REWRITE), EARLIER_REWRITE);
        EXPECT_EQ(written_rewrite_digest(), std::nullopt);
        EXPECT_EQ(read_if_present(BACKUP), backup);
        EXPECT_EQ(read_bytes(LIVE), live);
    }

    std::string live_;
};

// Catches a backup that is not a byte copy (line ends translated) or a rewrite
// taken from anything but the backup.
TEST_F(ConfigureFerm, FirstCallMakesByteCopyBackupAndRewritesIt) {
    std::string live = with_crlf(live_);
    write_bytes(LIVE, live);

    std::string out;
    EXPECT_TRUE(configure(&out));

    EXPECT_EQ(out, says::CONFIGURING_FIREWALL);
    EXPECT_EQ(read_bytes(BACKUP), live);
    EXPECT_EQ(read_bytes(LIVE), live);
    EXPECT_EQ(read_bytes(REWRITE), rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194"));
    EXPECT_EQ(read_bytes(REWRITE).find('\r'), std::string::npos);
}

// Catches a backup from an earlier run that is refreshed from, or a rewrite
// that reads, a live file that already holds an earlier rewrite: the live
// file (root's) shows the backup, which is used as it is.
TEST_F(ConfigureFerm, BackupThatTheLiveFileShowsIsLeftAloneAndUsed) {
    std::string backup = "# Local resources\nmod owner uid-owner debian-tor ACCEPT;\n";
    write_bytes(BACKUP, backup);
    std::string live = rewrite_ferm_config(backup, "192.0.2.99", "tcp", "443");
    write_bytes(LIVE, live);

    std::string out;
    EXPECT_TRUE(configure(&out));

    EXPECT_EQ(out, says::CONFIGURING_FIREWALL);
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
    EXPECT_TRUE(configure());
    bool accepted = false;
    capture_stdout([&] { accepted = configure_ferm("198.51.100.20", "tcp", "443"); });
    EXPECT_TRUE(accepted);

    std::string second = read_bytes(REWRITE);
    EXPECT_EQ(second, rewrite_ferm_config(live_, "198.51.100.20", "tcp", "443"));
    EXPECT_EQ(second.find("203.0.113.7"), std::string::npos);
    EXPECT_EQ(second.find("outerface tun0 outerface"), std::string::npos);
    EXPECT_EQ(read_bytes(BACKUP), live_);

    // A restore moves the backup over the live file; the next call backs up anew.
    std::string restored = "# Local resources\n";
    ASSERT_EQ(rename(BACKUP, "/tmp/restored"), 0);
    write_bytes(LIVE, restored);
    EXPECT_TRUE(configure());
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

        EXPECT_TRUE(configure());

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
        EXPECT_EQ(out, says::CONFIGURING_FIREWALL);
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
    EXPECT_EQ(out, says::CONFIGURING_FIREWALL);
    EXPECT_FALSE(entry_present(REWRITE));
}

// Catches a backup that is not text being written out as a firewall anyway,
// whether velmo just made it or the live file shows it.
TEST_F(ConfigureFerm, UndecodableBackupFailsAndWritesNoRewrite) {
    const std::string undecodable = "# Local resources\n\xff\xfe\n";
    for (bool backup_present : {false, true}) {
        SCOPED_TRACE(backup_present ? "backup from an earlier run" : "backup made now");
        SetUp();
        write_bytes(LIVE, undecodable);
        if (backup_present) {
            write_bytes(BACKUP, undecodable);
        }
        write_bytes(REWRITE, EARLIER_REWRITE);
        try {
            configure();
            ADD_FAILURE() << "a backup that is not UTF-8 was rewritten";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "read /tmp/ferm.conf.back: not UTF-8 text");
        }
        EXPECT_EQ(read_bytes(REWRITE), EARLIER_REWRITE);
        EXPECT_EQ(written_rewrite_digest(), std::nullopt);
    }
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
    EXPECT_EQ(out, says::CONFIGURING_FIREWALL);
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
            if (!configure()) {
                outcome = "refused";
            }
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

// Catches a backup swapped after velmo made it in this run being used, even
// when it looks like Tails' own (same length, or the same text with other
// line ends): velmo remembers what it made.
TEST_F(ConfigureFerm, BackupChangedAfterVelmoMadeItIsRefused) {
    const std::pair<const char*, std::string> swaps[] = {
        {"a hook in place of a comment, same length", with_hook(live_)},
        {"the same text with \\r\\n line ends", with_crlf(live_)},
        {"an empty file", ""},
    };
    for (const auto& [what, swapped] : swaps) {
        SCOPED_TRACE(what);
        SetUp();
        ASSERT_TRUE(configure());
        write_bytes(BACKUP, swapped);
        expect_refused(says::BACKUP_CHANGED_AT_CONNECT);
    }
}

// Catches a backup from an earlier run (velmo remembers none) used although
// nothing that only root could have written shows it to be Tails' own: the
// live file is another user's, writable by others, in a folder others may
// write, a link, the rewrite of another file, or cannot tell line ends.
TEST_F(ConfigureFerm, BackupTheLiveFileDoesNotShowIsRefused) {
    const std::string rewrite = rewrite_ferm_config(live_, "192.0.2.99", "tcp", "443");
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"the live file is another user's",
         [&] {
             write_bytes(LIVE, rewrite);
             ASSERT_EQ(chown(LIVE, uid_of("amnesia"), uid_of("amnesia")), 0);
         }},
        {"the live file is writable by its group",
         [&] {
             write_bytes(LIVE, rewrite);
             ASSERT_EQ(chmod(LIVE, 0664), 0);
         }},
        {"the live file's folder is writable by all",
         [&] {
             write_bytes(LIVE, rewrite);
             ASSERT_EQ(chmod("/etc/ferm", 0777), 0);
         }},
        {"the live file is a link to a root-owned file that shows it",
         [&] {
             write_bytes("/etc/ferm/shown.conf", rewrite);
             make_symlink("/etc/ferm/shown.conf", LIVE);
         }},
        {"the live file is the rewrite of another file",
         [&] {
             write_bytes(LIVE, rewrite_ferm_config(live_ + "# one line more\n", "192.0.2.99", "tcp",
                                                   "443"));
         }},
        {"the backup has \\r\\n line ends",
         [&] {
             write_bytes(LIVE, rewrite);
             write_bytes(BACKUP, with_crlf(live_));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        write_bytes(BACKUP, live_);
        c.plant();
        expect_refused(says::BACKUP_UNPROVEN_AT_CONNECT);
        remove_entry("/etc/ferm/shown.conf");
    }
}

// Catches a failure where velmo only cannot show the backup: with no live
// file, nothing shows a backup from an earlier run to be Tails' own.
TEST_F(ConfigureFerm, BackupWithNoLiveFileIsRefusedAsUnproven) {
    write_bytes(BACKUP, live_);
    remove_entry(LIVE);
    write_bytes(REWRITE, EARLIER_REWRITE);
    std::string out;
    EXPECT_FALSE(configure(&out));
    EXPECT_EQ(out, says::CONFIGURING_FIREWALL + says::BACKUP_UNPROVEN_AT_CONNECT);
    EXPECT_EQ(read_bytes(REWRITE), EARLIER_REWRITE);
    EXPECT_EQ(read_bytes(BACKUP), live_);
}

// Catches trust that is judged afresh from the live file at each Connect: once
// the live file has shown a backup, velmo vouches for that backup for the rest
// of the run (the live file changes with each launch) and for no other.
TEST_F(ConfigureFerm, BackupShownOnceIsVouchedForTheRestOfTheRun) {
    write_bytes(BACKUP, live_);
    write_bytes(LIVE, rewrite_ferm_config(live_, "192.0.2.99", "tcp", "443"));
    EXPECT_TRUE(configure());

    write_bytes(LIVE, "# the launch installed something else meanwhile\n");
    EXPECT_TRUE(configure());
    EXPECT_EQ(read_bytes(REWRITE), rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194"));

    // The live file now shows the swapped backup; velmo remembers the other.
    write_bytes(BACKUP, "# Local resources\n");
    write_bytes(LIVE, "# Local resources\n");
    expect_refused(says::BACKUP_CHANGED_AT_CONNECT);
}

/// A process that waits for /tmp/ferm.conf.back to appear and at once renames
/// `replacement` over it; ends with 0 once it has.
pid_t start_backup_swapper(const std::string& replacement) {
    int ready[2];
    if (pipe(ready) != 0) {
        throw std::runtime_error("pipe");
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, "/tmp", IN_CREATE | IN_MOVED_TO) < 0) {
            _exit(10);
        }
        (void)!write(ready[1], "r", 1);
        close(ready[1]);
        alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
        while (true) {
            ssize_t got = read(watch, buffer, sizeof buffer);
            if (got <= 0) {
                _exit(11);
            }
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && std::strcmp(event->name, "ferm.conf.back") == 0) {
                    _exit(rename(replacement.c_str(), BACKUP) == 0 ? 0 : 12);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
        throw std::runtime_error("the swapper did not start");
    }
    close(ready[0]);
    return pid;
}

// Catches a rewrite read back from /tmp/ferm.conf.back after velmo made it: a
// process that swaps the new backup the moment it appears gets its text into
// neither this rewrite nor the next Connect's, which refuses it.
TEST_F(ConfigureFerm, RewriteComesFromTheLiveTextEvenWhenTheNewBackupIsSwappedAtOnce) {
    const std::string swapped = with_hook(live_);
    const std::string replacement = "/tmp/velmo-swapped-backup";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SetUp();
        write_bytes(replacement, swapped);
        pid_t swapper = start_backup_swapper(replacement);

        EXPECT_TRUE(configure());

        int status = 0;
        waitpid(swapper, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(read_bytes(BACKUP), swapped) << "the swap did not happen";
        EXPECT_EQ(read_bytes(REWRITE), rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194"));
        expect_refused(says::BACKUP_CHANGED_AT_CONNECT);
    }
}

// Catches a digest that is not the one root's sha256sum computes of the file
// velmo wrote (root would refuse velmo's own rewrite), or one that outlives a
// refused call and would let root install an older rewrite.
TEST_F(ConfigureFerm, WrittenRewriteDigestIsRootsDigestOfTheFile) {
    ASSERT_TRUE(configure());
    EXPECT_EQ(written_rewrite_digest(), sha256sum_of(REWRITE));
    bool second = false;
    capture_stdout([&] { second = configure_ferm("198.51.100.20", "tcp", "443"); });
    ASSERT_TRUE(second);
    EXPECT_EQ(written_rewrite_digest(), sha256sum_of(REWRITE));
    write_bytes(BACKUP, with_hook(live_));
    expect_refused(says::BACKUP_CHANGED_AT_CONNECT);
}

// Catches a digest that velmo has before it wrote any rewrite: run in a fresh
// process of this binary, which does nothing else.
TEST(WrittenRewriteDigest, IsEmptyBeforeTheFirstRewrite) {
    if (std::getenv("VELMO_FRESH_PROCESS") != nullptr) {
        EXPECT_EQ(written_rewrite_digest(), std::nullopt);
        return;
    }
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    CommandResult fresh =
        run_command(std::string("VELMO_FRESH_PROCESS=1 ") + self +
                    " --gtest_filter=WrittenRewriteDigest.IsEmptyBeforeTheFirstRewrite");
    EXPECT_EQ(fresh.status, 0) << fresh.output;
    EXPECT_NE(fresh.output.find("[  PASSED  ] 1 test."), std::string::npos) << fresh.output;
}

}  // namespace
}  // namespace velmo
