/*
 * Shared helpers for the fuzz targets: reference checks for addresses, ports, protocols and UTF-8
 * written straight from their grammars, splitting of a fuzz input into fields, quoting of values
 * for failure messages, and an isolated file system for targets that write files.
 * enter_private_tmp moves the process into its own mount and network namespaces with an empty
 * tmpfs on /tmp and sets the private_tmp flag, which have_private_tmp reports and
 * enter_private_ferm requires, so it must run first. take_console_output redirects standard output
 * into memory on its first call and on each later call hands back and clears what was printed.
 * put_file and remove_tree abort when a step fails, while file_content returns nullopt.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmo::fuzz {

namespace {

// Set only after the tmpfs on /tmp is mounted and verified; it also makes a repeated
// enter_private_tmp return at once.
bool private_tmp = false;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Keeps empty parts, so n separators always give n + 1 parts: "1..2" gives "1", "" and "2", and an
// empty text gives one empty part.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

/// RFC 3986 dec-octet: 0 to 255 without leading zeros.
bool dec_octet(std::string_view text) {
    // The length limit keeps the value at most 999, so the int cannot overflow; "0" passes, while
    // "025" and "256" fail.
    if (text.empty() || text.size() > 3) {
        return false;
    }
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    if (text.size() > 1 && text[0] == '0') {
        return false;
    }
    int value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

/// The IPv4 tail of an IPv6 address, as RFC 3986's IPv4address.
bool strict_ipv4(std::string_view text) {
    std::vector<std::string_view> parts = split_at(text, '.');
    if (parts.size() != 4) {
        return false;
    }
    for (std::string_view part : parts) {
        if (!dec_octet(part)) {
            return false;
        }
    }
    return true;
}

// One to four hex digits, in either case.
bool h16(std::string_view text) {
    if (text.empty() || text.size() > 4) {
        return false;
    }
    for (char c : text) {
        if (!is_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

/// Counts the 16-bit groups of a colon-separated run; an IPv4 tail counts two.
bool count_groups(std::string_view run, bool ipv4_tail_allowed, int& groups) {
    // An empty run counts zero groups, which lets "::" stand at the very start or end; a stray
    // colon yields an empty piece that h16 rejects.
    groups = 0;
    if (run.empty()) {
        return true;
    }
    std::vector<std::string_view> pieces = split_at(run, ':');
    for (size_t i = 0; i < pieces.size(); ++i) {
        bool last = i + 1 == pieces.size();
        if (last && ipv4_tail_allowed && pieces[i].find('.') != std::string_view::npos) {
            if (!strict_ipv4(pieces[i])) {
                return false;
            }
            groups += 2;
        } else {
            if (!h16(pieces[i])) {
                return false;
            }
            groups += 1;
        }
    }
    return true;
}

/// Decodes one well-formed UTF-8 sequence at `at`; -1 when ill-formed.
long next_code_point(std::string_view text, size_t& at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller must ensure at < text.size(); on -1, at is left unchanged.
    unsigned char first = byte(at);
    if (first < 0x80) {
        ++at;
        return first;
    }
    size_t length;
    long value;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The ranges reject overlong forms (C0, C1, E0 with a second byte below A0, F0 below 90),
    // surrogates (ED above 9F) and values past U+10FFFF (F4 above 8F, F5 and up).
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
        if (first == 0xE0) {
            low = 0xA0;
        } else if (first == 0xED) {
            high = 0x9F;
        }
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
        if (first == 0xF0) {
            low = 0x90;
        } else if (first == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    // A sequence cut off by the end of the text is ill-formed.
    if (text.size() - at < length) {
        return -1;
    }
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        unsigned char lowest = i == 1 ? low : 0x80;
        unsigned char highest = i == 1 ? high : 0xBF;
        if (next < lowest || next > highest) {
            return -1;
        }
        // Example: "\xE2\x82\xAC" starts at 2, becomes (2 << 6) | 0x02 = 0x82, then (0x82 << 6) |
        // 0x2C = 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    at += length;
    return value;
}

}  // namespace

void property_failed(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "\n*** property failed at %s:%d: %s\n*** %s\n", file, line, condition,
                 detail.c_str());
    // Flushed before abort, which ends the process without flushing stdio buffers.
    std::fflush(stderr);
    std::abort();
}

// Printable ASCII stays as it is except backslash and double quote; every other byte becomes "\x"
// and two lower-case hex digits, so 0xFF shows as \xff and a quote as \x22, and distinct inputs
// never look alike.
std::string shown(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out + "\"";
}

// Returns exactly count fields when count is at least 1: missing fields are empty and the last
// keeps any further 0xFF bytes. With count 4, "a\xffb" gives "a", "b", "" and "".
std::vector<std::string> split_fields(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> fields;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (fields.size() + 1 < count) {
        size_t at = rest.find('\xff');
        if (at == std::string_view::npos) {
            fields.emplace_back(rest);
            rest = {};
            continue;
        }
        fields.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    fields.emplace_back(rest);
    return fields;
}

bool reference_ipv4(std::string_view text) {
    std::vector<std::string_view> parts = split_at(text, '.');
    if (parts.size() != 4) {
        return false;
    }
    for (std::string_view part : parts) {
        if (part.empty() || part.size() > 3) {
            return false;
        }
        int value = 0;
        for (char c : part) {
            if (!is_digit(c)) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
    }
    return true;
}

// Without "::" exactly eight groups are needed; with one "::" the two sides may hold at most
// seven, since the gap stands for at least one group. "1::" and "::" both pass.
bool reference_ipv6(std::string_view text) {
    size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        int groups = 0;
        return count_groups(text, true, groups) && groups == 8;
    }
    // Searching again from gap + 1 catches an overlapping ":::" as well as a second "::".
    if (text.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    int before = 0;
    int after = 0;
    return count_groups(text.substr(0, gap), false, before) &&
           count_groups(text.substr(gap + 2), true, after) && before + after <= 7;
}

// At most 253 characters in all; labels of 1 to 63 ASCII letters, digits and hyphens, not starting
// or ending with a hyphen. A trailing dot makes an empty label and fails.
bool reference_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    for (std::string_view label : split_at(text, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!letter && !is_digit(c) && c != '-') {
                return false;
            }
        }
    }
    return true;
}

bool reference_address(std::string_view text) {
    return reference_ipv4(text) || reference_ipv6(text) || reference_host_name(text);
}

bool reference_port(std::string_view text) {
    // Five digits at most keep the value within a long; leading zeros pass ("0080" is 80), while
    // "0" and "65536" fail.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    long value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool reference_proto(std::string_view text) {
    return text == "udp" || text == "tcp";
}

// An empty text passes; any ill-formed sequence fails.
bool reference_utf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        if (next_code_point(text, at) < 0) {
            return false;
        }
    }
    return true;
}

bool reference_has_white_space(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        long c = next_code_point(text, at);
        if (c < 0) {
            // Stops with false at the first ill-formed sequence, so only characters before it are
            // looked at.
            return false;
        }
        bool white = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                     c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                     c == 0x202F || c == 0x205F || c == 0x3000;
        if (white) {
            return true;
        }
    }
    return false;
}

bool reference_has_control(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        long c = next_code_point(text, at);
        if (c < 0) {
            return false;
        }
        // C0 controls including tab and line feed, DEL, and the C1 range as code points; raw bytes
        // 0x80 to 0x9F never get here, being ill-formed on their own.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            return true;
        }
    }
    return false;
}

bool enter_private_tmp() {
    if (private_tmp) {
        return true;
    }
    auto notice = [](const char* step) {
        std::fprintf(stderr,
                     "NOTICE: no private /tmp (%s: %s); the checks of the file writers are "
                     "skipped\n",
                     step, std::strerror(errno));
        return false;
    };
    // Read before unshare so the new namespace can be compared with it; the zeroed buffer and the
    // length one short keep the result NUL-terminated, since readlink adds no terminator.
    char host_ns[64] = {};
    if (readlink("/proc/self/ns/mnt", host_ns, sizeof host_ns - 1) < 0) {
        return notice("read the mount namespace");
    }
    // Taken before unshare, as inside a fresh user namespace the ids read as the overflow id until
    // the maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // A network namespace of its own as well: whatever writes the real paths
    // here never shares the host's network.
    if (uid == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            return notice("unshare");
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
            return notice("unshare");
        }
        auto write_proc = [](const char* path, const std::string& text) {
            int fd = open(path, O_WRONLY | O_CLOEXEC);
            bool ok =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                close(fd);
            }
            return ok;
        };
        // The kernel refuses an unprivileged gid_map until setgroups is denied, so this order is
        // needed; each map makes the outer id root inside, which the mounts below require.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return notice("map the user");
        }
    }
    // Nothing mounted from here on may propagate back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return notice("make mounts private");
    }
    // Confirms that unshare really gave a different mount namespace before anything is mounted.
    char own_ns[64] = {};
    if (readlink("/proc/self/ns/mnt", own_ns, sizeof own_ns - 1) < 0 ||
        std::strcmp(own_ns, host_ns) == 0) {
        return notice("leave the host's mount namespace");
    }
    // Mode 1777 gives the world-writable sticky directory /tmp normally has; size caps what the
    // targets can fill.
    if (mount("velmo-fuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") != 0) {
        return notice("mount a tmpfs on /tmp");
    }
    if (!is_fresh_tmpfs("/tmp")) {
        std::fprintf(stderr, "FATAL: /tmp is not the fresh private tmpfs just mounted\n");
        std::abort();
    }
    // A fixed umask makes the mode of every created file independent of the one inherited.
    umask(022);
    private_tmp = true;
    return true;
}

// True only when the path opens as a directory, holds nothing but "." and "..", and statfs reports
// tmpfs.
bool is_fresh_tmpfs(const char* path) {
    struct statfs info;
    DIR* dir = opendir(path);
    bool empty = dir != nullptr;
    while (dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return empty && statfs(path, &info) == 0 && info.f_type == TMPFS_MAGIC;
}

/// Mounts a fresh tmpfs on /etc/ferm in the private mount namespace that
/// enter_private_tmp made, so that the live file is this process's own.
/// Returns false, after a notice, when that cannot be done; aborts when what
/// stands at /etc/ferm afterwards is not that empty tmpfs.
bool enter_private_ferm() {
    struct stat etc, ferm;
    // Needs the private namespace first so the mount stays out of the host, and /etc/ferm must
    // already be a directory to serve as the mount point.
    if (!have_private_tmp() || stat("/etc/ferm", &ferm) != 0 || !S_ISDIR(ferm.st_mode) ||
        mount("velmo-fuzz-ferm", "/etc/ferm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755,size=64m") != 0) {
        std::fprintf(stderr,
                     "NOTICE: no private /etc/ferm (%s); the checks of the firewall writer "
                     "are skipped\n",
                     std::strerror(errno));
        return false;
    }
    // A device number different from /etc shows that a separate filesystem now covers /etc/ferm.
    if (!is_fresh_tmpfs("/etc/ferm") || stat("/etc", &etc) != 0 || stat("/etc/ferm", &ferm) != 0 ||
        etc.st_dev == ferm.st_dev) {
        std::fprintf(stderr, "FATAL: /etc/ferm is not the fresh private tmpfs just mounted\n");
        std::abort();
    }
    return true;
}

bool have_private_tmp() {
    return private_tmp;
}

std::string take_console_output() {
    static int memory = -1;
    // Flushed first so text still buffered by printf reaches the descriptor before it is read or
    // replaced.
    std::fflush(stdout);
    if (memory < 0) {
        // The first call only installs the capture and returns "", so a caller uses it once to
        // start and then once per input to discard or collect output.
        memory = memfd_create("velmo-fuzz-console", MFD_CLOEXEC);
        if (memory < 0 || dup2(memory, STDOUT_FILENO) < 0) {
            std::fprintf(stderr, "FATAL: cannot capture standard output: %s\n",
                         std::strerror(errno));
            std::abort();
        }
        return "";
    }
    struct stat info;
    fstat(memory, &info);
    std::string text(static_cast<size_t>(info.st_size), '\0');
    ssize_t got = pread(memory, text.data(), text.size(), 0);
    text.resize(got < 0 ? 0 : static_cast<size_t>(got));
    // stdout was dup2'd from this descriptor and shares its file offset, so the seek back to 0
    // makes the next output start at the beginning instead of after a hole of NUL bytes.
    if (ftruncate(memory, 0) != 0 || lseek(memory, 0, SEEK_SET) != 0) {
        std::abort();
    }
    return text;
}

std::optional<std::string> file_content(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link at path give nullopt, as do a missing file and a read
    // error.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (got < 0) {
        return std::nullopt;
    }
    return content;
}

void put_file(const std::string& path, std::string_view content) {
    // Clearing the path first lets O_EXCL creation succeed; together with O_NOFOLLOW the write
    // never goes through an existing file or link. A short write aborts.
    remove_tree(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        std::fprintf(stderr, "FATAL: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
    close(fd);
}

void remove_tree(const std::string& path) {
    struct stat info;
    // A missing path is not an error; anything that is not a directory, a symbolic link included
    // since lstat does not follow it, is simply unlinked.
    if (lstat(path.c_str(), &info) != 0) {
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        unlink(path.c_str());
        return;
    }
    auto fatal = [&path](const char* step) {
        std::fprintf(stderr, "FATAL: cannot remove %s (%s): %s\n", path.c_str(), step,
                     std::strerror(errno));
        std::abort();
    };
    // Walks down one directory at a time, holding one descriptor, so that the
    // depth of a tree is not limited by path length or descriptor count.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fatal("open");
    }
    std::vector<std::string> below;
    while (true) {
        // The scan gets its own duplicate because closedir closes the descriptor it was given,
        // while fd must stay open.
        int scan = dup(fd);
        DIR* dir = scan < 0 ? nullptr : fdopendir(scan);
        if (dir == nullptr) {
            fatal("read directory");
        }
        // The duplicate shares its offset with fd, which earlier scans advanced, so it is rewound
        // to see every entry.
        rewinddir(dir);
        std::optional<std::string> subdirectory;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat entry_info;
            if (fstatat(fd, name.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
                fatal("stat");
            }
            if (S_ISDIR(entry_info.st_mode)) {
                // Only the first subdirectory is remembered; files are removed during the scan,
                // and the directory is scanned again after the subdirectory is gone.
                if (!subdirectory) {
                    subdirectory = name;
                }
            } else if (unlinkat(fd, name.c_str(), 0) != 0) {
                fatal("unlink");
            }
        }
        closedir(dir);
        if (subdirectory) {
            int child =
                openat(fd, subdirectory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                fatal("open a subdirectory");
            }
            close(fd);
            fd = child;
            // below holds the names walked down from path, one per level.
            below.push_back(*subdirectory);
            continue;
        }
        // Back at the top with nothing left inside: path itself is removed by name.
        if (below.empty()) {
            close(fd);
            if (rmdir(path.c_str()) != 0) {
                fatal("rmdir");
            }
            return;
        }
        // The current directory is now empty, so the walk goes up through ".." and removes it by
        // its name in the parent, then scans the parent again.
        int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (parent < 0 || unlinkat(parent, below.back().c_str(), AT_REMOVEDIR) != 0) {
            fatal("remove a subdirectory");
        }
        below.pop_back();
        fd = parent;
    }
}

}  // namespace velmo::fuzz
