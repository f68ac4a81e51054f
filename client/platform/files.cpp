/*
 * Reads and writes files through descriptors. replace_file, create_file_if_absent and
 * write_file_below each write a new file under a fresh ".velmo-" name created with O_EXCL, then
 * rename or link it into place, so the final name shows the old entry or the whole new file. A
 * directory is opened once and later steps resolve names relative to it with *at calls; below a
 * root, every level is opened with O_NOFOLLOW. Readers check type and owner on the opened
 * descriptor with fstat. PrivateCreationMask and default_file_mode fix the modes new entries get,
 * and FdCloser closes descriptors on every way out.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/errors.h"

namespace velmo {

namespace {

/// Closes a descriptor at the end of a scope.
struct FdCloser {
    // A negative value means there is nothing to close.
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

/// What the key bundle writers create: readable by the user alone.
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;

/// While it lives, the file mode creation mask is 077, so that what is created
/// gets exactly the private mode asked for, from its first moment and whatever
/// mask the user runs with. The client has one thread: nothing else creates
/// files meanwhile.
class PrivateCreationMask {
  public:
    // umask returns the previous mask, which the destructor puts back.
    PrivateCreationMask() : saved_(umask(077)) {}
    ~PrivateCreationMask() { umask(saved_); }
    PrivateCreationMask(const PrivateCreationMask&) = delete;
    PrivateCreationMask& operator=(const PrivateCreationMask&) = delete;

  private:
    mode_t saved_;
};

mode_t default_file_mode() {
    // The mask cannot be read without being set, so it is set to 022 and at once set back; a
    // static keeps the value from the first call on.
    static const mode_t mask = [] {
        mode_t old = umask(022);
        umask(old);
        return old;
    }();
    // With the usual mask 022 this gives 0644; with 077 it gives 0600.
    return static_cast<mode_t>(0666 & ~mask);
}

std::string read_all(int fd, const std::string& path) {
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        // Interrupted reads are retried, and any other error ends the whole read.
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("read " + path, errno);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

std::string random_suffix() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        // sizeof alphabet - 1 leaves out the terminating NUL, so each of the 12 characters is one
        // of 62 letters and digits, about 71 bits in all.
        suffix.push_back(alphabet[device() % (sizeof alphabet - 1)]);
    }
    return suffix;
}

/// Whether new files get the default permissions or PRIVATE_FILE_MODE.
enum class Access { default_modes, private_modes };

int create_new_file(int dir_fd, const std::string& name, Access access) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (access == Access::private_modes) {
        // The mask lives only around openat, so the file has exactly 0600 from its creation.
        PrivateCreationMask mask;
        return openat(dir_fd, name.c_str(), flags, PRIVATE_FILE_MODE);
    }
    return openat(dir_fd, name.c_str(), flags, default_file_mode());
}

/// Creates a new temporary file in `dir_fd` and fills it; returns its name.
std::string write_temporary(int dir_fd, const std::string& shown_dir, const ContentWriter& fill,
                            Access access = Access::default_modes) {
    // A name clash retries with a new suffix up to 100 times, after which the failure is reported
    // as EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".velmo-" + random_suffix();
        int fd = create_new_file(dir_fd, name, access);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw SystemError("create a file in " + shown_dir, errno);
        }
        try {
            fill(fd, "write " + shown_dir + name);
        } catch (...) {
            close(fd);
            unlinkat(dir_fd, name.c_str(), 0);
            throw;
        }
        // close can report a deferred write error, so its failure also discards the file.
        if (close(fd) != 0) {
            int err = errno;
            unlinkat(dir_fd, name.c_str(), 0);
            throw SystemError("write " + shown_dir + name, err);
        }
        return name;
    }
    throw SystemError("create a file in " + shown_dir, EEXIST);
}

ContentWriter writer_of(std::string_view content) {
    // The lambda keeps only the view, so `content` must outlive the writer; each caller here uses
    // the writer before it returns.
    return [content](int fd, const std::string& what) { write_all(fd, content, what); };
}

void split_path(const std::string& path, std::string& dir, std::string& name) {
    // For example, "a" gives "." and "a", "/a" gives "/" and "a", and "x/y/z" gives "x/y" and "z".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

int open_directory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw SystemError("open " + dir, errno);
    }
    return fd;
}

/// Opens (creating with PRIVATE_DIRECTORY_MODE when missing) each of
/// `components` below `root_fd` without following symbolic links; returns the
/// last directory's descriptor.
int open_subdirectories(int root_fd, const std::string& root,
                        const std::vector<std::string>& components, size_t count) {
    // The loop works on a duplicate, so it can close each level as it goes without closing the
    // caller's root descriptor.
    int current = dup(root_fd);
    if (current < 0) {
        throw SystemError("open " + root, errno);
    }
    std::string shown = root;
    for (size_t i = 0; i < count; ++i) {
        const std::string& part = components[i];
        // This path is used only in messages; nothing is opened through it.
        shown += (shown.empty() || shown.back() == '/' ? "" : "/") + part;
        int made;
        {
            PrivateCreationMask mask;
            // EEXIST is accepted, and whether the existing entry is a directory is settled by the
            // openat below.
            made = mkdirat(current, part.c_str(), PRIVATE_DIRECTORY_MODE);
        }
        if (made != 0 && errno != EEXIST) {
            int err = errno;
            close(current);
            throw SystemError("create directory " + shown, err);
        }
        // O_NOFOLLOW refuses a symbolic link standing in place of a directory; that failure comes
        // as ELOOP and is reported as ENOTDIR.
        int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved because close may change it.
        int err = errno;
        close(current);
        if (next < 0) {
            throw SystemError("open directory " + shown, err == ELOOP ? ENOTDIR : err);
        }
        current = next;
    }
    return current;
}

}  // namespace

void write_all(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        // write may take fewer bytes than offered, so the rest is written from where it stopped.
        ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError(what, errno);
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
}

bool path_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool entry_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw SystemError("open " + path, errno);
    }
    FdCloser closer{fd};
    return read_all(fd, path);
}

std::string read_own_file(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps open from waiting on
    // a FIFO at the path, which the type check then refuses.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            throw SystemError("open " + path + ": is a symbolic link");
        }
        throw SystemError("open " + path, errno);
    }
    FdCloser closer{fd};
    struct stat info;
    // Type and owner are checked on the opened descriptor, so they describe the very file that is
    // read.
    if (fstat(fd, &info) != 0) {
        throw SystemError("stat " + path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw SystemError("open " + path + ": not a regular file");
    }
    if (info.st_uid != geteuid()) {
        throw SystemError("open " + path + ": belongs to another user");
    }
    return read_all(fd, path);
}

std::optional<std::string> read_root_owned_file(const std::string& path) {
    constexpr mode_t WRITABLE_BY_OTHERS = S_IWGRP | S_IWOTH;
    std::string dir, name;
    split_path(path, dir, name);
    struct stat info;
    // The directory, with links followed, must belong to root and be closed to group and other
    // writes before the file itself is opened.
    if (stat(dir.c_str(), &info) != 0) {
        throw SystemError("stat " + dir, errno);
    }
    if (info.st_uid != 0 || (info.st_mode & WRITABLE_BY_OTHERS) != 0) {
        return std::nullopt;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link at the path counts as not such a file rather than as a failure.
        if (errno == ELOOP) {
            return std::nullopt;
        }
        throw SystemError("open " + path, errno);
    }
    FdCloser closer{fd};
    if (fstat(fd, &info) != 0) {
        throw SystemError("stat " + path, errno);
    }
    // These are the directory's owner and write checks, now applied to the opened file, plus the
    // check that it is a regular file.
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & WRITABLE_BY_OTHERS) != 0) {
        return std::nullopt;
    }
    return read_all(fd, path);
}

std::optional<std::string> foreign_entry(const std::string& path) {
    struct stat info;
    // A failed lstat, whatever the reason, counts as nothing standing there.
    if (lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // lstat does not follow links, so the link itself is classified, not its target.
    if (S_ISLNK(info.st_mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(info.st_mode)) {
        return "a directory";
    }
    if (!S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    if (info.st_uid != geteuid()) {
        return "another user's file";
    }
    return std::nullopt;
}

void replace_file(const std::string& path, std::string_view content) {
    std::string dir, name;
    split_path(path, dir, name);
    int dir_fd = open_directory(dir);
    FdCloser closer{dir_fd};
    // Messages join this prefix with a name, and "/" stays as it is so the root does not become
    // "//".
    std::string shown_dir = dir == "/" ? "/" : dir + "/";
    std::string temporary = write_temporary(dir_fd, shown_dir, writer_of(content));
    // renameat swaps the new file in under `name` in one step; on failure the temporary is
    // removed.
    if (renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
        int err = errno;
        unlinkat(dir_fd, temporary.c_str(), 0);
        throw SystemError("write " + path, err);
    }
}

bool create_file_if_absent(const std::string& path, std::string_view content) {
    // This early check avoids writing a temporary file; the linkat below still refuses an entry
    // that appears in the meantime.
    if (entry_exists(path)) {
        return false;
    }
    std::string dir, name;
    split_path(path, dir, name);
    int dir_fd = open_directory(dir);
    FdCloser closer{dir_fd};
    std::string shown_dir = dir == "/" ? "/" : dir + "/";
    std::string temporary = write_temporary(dir_fd, shown_dir, writer_of(content));
    // Unlike rename, linkat fails with EEXIST instead of replacing the entry. The temporary name
    // is removed either way, and on success the file stays reachable as `name`.
    int linked = linkat(dir_fd, temporary.c_str(), dir_fd, name.c_str(), 0);
    int err = errno;
    unlinkat(dir_fd, temporary.c_str(), 0);
    if (linked != 0) {
        if (err == EEXIST) {
            return false;
        }
        throw SystemError("create " + path, err);
    }
    return true;
}

void write_file_below(const std::string& root, const std::vector<std::string>& components,
                      const ContentWriter& fill) {
    // components.back() below needs at least one element.
    if (components.empty()) {
        throw SystemError("write below " + root + ": empty file name");
    }
    int root_fd = open_directory(root);
    FdCloser root_closer{root_fd};
    // Every component but the last is a directory, and the last is the file's name.
    int dir_fd = open_subdirectories(root_fd, root, components, components.size() - 1);
    FdCloser dir_closer{dir_fd};
    std::string shown_dir = root;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        // For example, root "/home/u" with {"a", "b", "key"} gives shown_dir "/home/u/a/b/" and
        // shown "/home/u/a/b/key".
        shown_dir += (shown_dir.back() == '/' ? "" : "/") + components[i];
    }
    if (shown_dir.back() != '/') {
        shown_dir += '/';
    }
    const std::string shown = shown_dir + components.back();
    // The temporary is 0600 from the moment it exists, before anything is written into it.
    std::string temporary = write_temporary(dir_fd, shown_dir, fill, Access::private_modes);
    if (renameat(dir_fd, temporary.c_str(), dir_fd, components.back().c_str()) != 0) {
        int err = errno;
        unlinkat(dir_fd, temporary.c_str(), 0);
        throw SystemError("write " + shown, err);
    }
}

void make_directories_below(const std::string& root, const std::vector<std::string>& components) {
    int root_fd = open_directory(root);
    FdCloser root_closer{root_fd};
    // Only the creation of the directories matters, so the deepest descriptor is closed at once;
    // with no components it is a duplicate of the root's.
    close(open_subdirectories(root_fd, root, components, components.size()));
}

}  // namespace velmo
