// The writers of the key bundle's files, and the reader of root's own files,
// in private directories below the host's temporary directory.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "harness/temp_dir.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

/// Sets the umask for the life of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }

  private:
    mode_t saved_;
};

mode_t mode_of(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return 07777 + 1;
    }
    return info.st_mode & 07777;
}

const mode_t UMASKS[] = {0000, 0002, 0022, 0077, 0777};

// Catches a key file or a directory above it that other local users can read
// or list, because it took its mode from the umask: under any umask, files are
// 0600 from their creation (checked on the temporary while it is being
// written), directories 0700, and the umask is the user's again afterwards.
TEST(WriteFileBelow, FilesAndDirectoriesArePrivateWhateverTheUmask) {
    for (mode_t mask : UMASKS) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir root;
        mode_t while_written = 0;
        {
            ScopedUmask scoped(mask);
            write_file_below(root.path(), {"keys", "deep", "alice.key"},
                             [&](int fd, const std::string& what) {
                                 struct stat info;
                                 ASSERT_EQ(fstat(fd, &info), 0);
                                 while_written = info.st_mode & 07777;
                                 write_all(fd, "key", what);
                             });
            make_directories_below(root.path(), {"made", "below"});
            EXPECT_EQ(umask(mask), mask);
        }
        EXPECT_EQ(while_written, 0600u);
        EXPECT_EQ(mode_of(root / "keys/deep/alice.key"), 0600u);
        EXPECT_EQ(mode_of(root / "keys"), 0700u);
        EXPECT_EQ(mode_of(root / "keys/deep"), 0700u);
        EXPECT_EQ(mode_of(root / "made"), 0700u);
        EXPECT_EQ(mode_of(root / "made/below"), 0700u);
    }
}

// Catches a replaced key file that keeps the older file's open mode, or whose
// replacement is written in a file others could open meanwhile.
TEST(WriteFileBelow, ReplacementIsPrivateFromTheStart) {
    for (mode_t mask : UMASKS) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir root;
        std::ofstream(root / "ca.crt") << "older";
        ASSERT_EQ(chmod((root / "ca.crt").c_str(), 0644), 0);
        mode_t while_written = 0;
        {
            ScopedUmask scoped(mask);
            write_file_below(root.path(), {"ca.crt"}, [&](int fd, const std::string& what) {
                struct stat info;
                ASSERT_EQ(fstat(fd, &info), 0);
                while_written = info.st_mode & 07777;
                write_all(fd, "newer", what);
            });
        }
        EXPECT_EQ(while_written, 0600u);
        EXPECT_EQ(mode_of(root / "ca.crt"), 0600u);
    }
}

// Catches directories that were there before being changed: only new ones are
// made private.
TEST(WriteFileBelow, LeavesExistingDirectoriesAsTheyAre) {
    TempDir root;
    fs::create_directory(root / "shared");
    ASSERT_EQ(chmod((root / "shared").c_str(), 0755), 0);
    write_file_below(root.path(), {"shared", "x"},
                     [](int fd, const std::string& what) { write_all(fd, "x", what); });
    EXPECT_EQ(mode_of(root / "shared"), 0755u);
    EXPECT_EQ(mode_of(root / "shared/x"), 0600u);
}

// Catches the private modes reaching the other writers (profile, firewall
// rewrite), which keep the default permissions.
TEST(ReplaceFile, KeepsTheDefaultPermissions) {
    TempDir root;
    ScopedUmask scoped(0022);
    replace_file(root / "config.ovpn", "client\n");
    EXPECT_EQ(mode_of(root / "config.ovpn"), 0644u);
}

/// A folder "ferm" in a private directory with a file "ferm.conf" in it, both
/// root's and writable by root alone, as Tails has /etc/ferm.
class RootOwnedFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to make files of root's and of other users";
        }
        make();
    }

    void make() {
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
        std::ofstream(file_) << CONTENT;
        ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    }

    static uid_t nobody() {
        const passwd* entry = getpwnam("nobody");
        return entry != nullptr ? entry->pw_uid : 65534;
    }

    static constexpr const char* CONTENT = "# root's firewall\n";
    TempDir root_;
    const std::string folder_ = root_ / "ferm";
    const std::string file_ = folder_ + "/ferm.conf";
};

// Catches root's own file refused, so that velmo could never vouch for a
// backup it made in an earlier run: also in a folder root:adm 2750, as Debian
// ships /etc/ferm, and readable by root alone.
TEST_F(RootOwnedFile, RootsFileIsRead) {
    const group* adm = getgrnam("adm");
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"0644 in a folder 0755", [] {}},
        {"0600 in a folder 0700",
         [&] {
             ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
             ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
         }},
        {"group adm, 0640, in a folder root:adm 2750",
         [&] {
             gid_t group = adm != nullptr ? adm->gr_gid : 4;
             ASSERT_EQ(chown(folder_.c_str(), 0, group), 0);
             ASSERT_EQ(chmod(folder_.c_str(), 02750), 0);
             ASSERT_EQ(chown(file_.c_str(), 0, group), 0);
             ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        c.change();
        EXPECT_EQ(read_root_owned_file(file_), std::optional<std::string>(CONTENT));
    }
}

// Catches a file taken for root's although another process than root's could
// have written it, or could have put it there, or one read through a link:
// velmo would vouch for a backup on the word of a file anyone could plant.
TEST_F(RootOwnedFile, WhatOthersCouldHaveWrittenIsNotRead) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::string elsewhere = root_ / "elsewhere.conf";
    const Case cases[] = {
        {"the file is another user's", [&] { ASSERT_EQ(chown(file_.c_str(), nobody(), 0), 0); }},
        {"the file is writable by its group", [&] { ASSERT_EQ(chmod(file_.c_str(), 0664), 0); }},
        {"the file is writable by all", [&] { ASSERT_EQ(chmod(file_.c_str(), 0646), 0); }},
        {"the folder is another user's",
         [&] { ASSERT_EQ(chown(folder_.c_str(), nobody(), 0), 0); }},
        {"the folder is writable by its group",
         [&] { ASSERT_EQ(chmod(folder_.c_str(), 0775), 0); }},
        {"the folder is writable by all, sticky as /tmp",
         [&] { ASSERT_EQ(chmod(folder_.c_str(), 01777), 0); }},
        {"a symbolic link to root's file",
         [&] {
             std::ofstream(elsewhere) << CONTENT;
             ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
             fs::remove(file_);
             fs::create_symlink(elsewhere, file_);
         }},
        {"a directory",
         [&] {
             fs::remove(file_);
             fs::create_directory(file_);
         }},
        {"a FIFO, which must not keep the reader waiting",
         [&] {
             fs::remove(file_);
             ASSERT_EQ(mkfifo(file_.c_str(), 0644), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        c.change();
        EXPECT_EQ(read_root_owned_file(file_), std::nullopt);
    }
}

// Catches a missing file or folder taken for "not root's" (velmo would then
// only say that it cannot show the backup) instead of a failure that says
// what is missing.
TEST_F(RootOwnedFile, MissingFileOrFolderIsAFailure) {
    fs::remove(file_);
    try {
        read_root_owned_file(file_);
        ADD_FAILURE() << "a missing file was read";
    } catch (const SystemError& e) {
        EXPECT_EQ(std::string(e.what()), "open " + file_ + ": No such file or directory");
    }
    const std::string in_missing_folder = root_ / "missing/ferm.conf";
    try {
        read_root_owned_file(in_missing_folder);
        ADD_FAILURE() << "a file in a missing folder was read";
    } catch (const SystemError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "stat " + (root_ / "missing") + ": No such file or directory");
    }
}

}  // namespace
}  // namespace velmo
