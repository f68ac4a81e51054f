// The writers of the key bundle's files, in private directories below the
// host's temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "harness/temp_dir.h"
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

}  // namespace
}  // namespace velmo
