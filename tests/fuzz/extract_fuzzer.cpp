// extract_archive on any bytes, into a fresh private root per input in which
// links to a directory outside have already been planted (to a directory, to a
// file, dangling, relative, looping, and a hard link to an outside file).
// Whatever the archive holds:
// - nothing outside the root changes, so nothing is written through a link;
// - the only failures are ProtocolError and SystemError;
// - no link is created, no planted link is changed (only replaced), no
//   temporary file is left, new files are 0600 and new directories 0700
//   whatever the umask (000, 022 or 0777, chosen by the input's length);
// - everything new in the root lies on the path of an entry's name with its
//   "", "." and ".." components dropped;
// - what was written is never more than 4 MiB; an archive of more than 64
//   entries, or whose entries state more than 4 MiB in all, fails with nothing
//   written; one whose entries unpack to more than 4 MiB fails;
// - an archive fails with nothing written when an entry's name is longer than
//   1024 bytes, has a part longer than 255 bytes or more than 8 parts, or
//   starts with one of velmo's own names in /tmp (ferm.conf, ferm.conf.back,
//   config.ovpn, velmo-..., .velmo-...), or when its file entries and the
//   distinct folders that its names make or open are more than 64; it is not
//   refused as over 64 entries otherwise;
// - whatever happens, at most 64 files and folders in the root are new or
//   changed, none lies more than 8 levels deep, and none at the top has one of
//   velmo's own names;
// - when the call succeeds, the input was a ZIP archive without encrypted
//   entries, every file entry's content is in its place (the last entry of a
//   name wins) and every directory entry exists.
// Input: the archive. The root is made in a private /tmp (a tmpfs only this
// process sees) or, where that cannot be had, under $TMPDIR; removed after.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "platform/errors.h"
#include "support.h"

namespace {

using velmo::fuzz::shown;

/// What a key bundle may hold at most.
constexpr zip_int64_t MAX_ENTRIES = 64;
constexpr zip_uint64_t MAX_UNPACKED = 4 << 20;
/// How long and deep an entry name may be.
constexpr size_t MAX_NAME_BYTES = 1024;
constexpr size_t MAX_PART_BYTES = 255;
constexpr size_t MAX_LEVELS = 8;
const std::string TOO_MANY_ENTRIES = "key bundle: more than 64 entries";

/// Names velmo keeps for itself in /tmp: its firewall files, its profile, its
/// passphrase hand-over directories and its temporary files.
bool velmos_own(const std::string& name) {
    return name == "ferm.conf" || name == "ferm.conf.back" || name == "config.ovpn" ||
           name.rfind("velmo-", 0) == 0 || name.rfind(".velmo-", 0) == 0;
}

struct Node {
    mode_t mode = 0;
    nlink_t links = 0;
    std::string content;  // a file's bytes, or a link's target
    bool operator==(const Node&) const = default;
};

using Tree = std::map<std::string, Node>;

std::string read_fd(int fd) {
    std::string content;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<size_t>(got));
    }
    return content;
}

/// Everything below `path`, keyed by relative path, never following a link.
/// Walks with one open directory at a time, so that depth costs no descriptors.
Tree snapshot(const std::string& path) {
    Tree tree;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot open " + path);
    struct Frame {
        std::string relative;
        std::vector<std::string> subdirectories;
    };
    auto scan = [&tree](int dir_fd, const std::string& relative) {
        std::vector<std::string> subdirectories;
        int copy = dup(dir_fd);
        DIR* dir = fdopendir(copy);
        FUZZ_CHECK(dir != nullptr, "cannot read " + relative);
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat info;
            FUZZ_CHECK(fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0, name);
            Node node{info.st_mode, info.st_nlink, ""};
            if (S_ISDIR(info.st_mode)) {
                subdirectories.push_back(name);
            } else if (S_ISLNK(info.st_mode)) {
                char target[4096];
                ssize_t length = readlinkat(dir_fd, name.c_str(), target, sizeof target);
                node.content.assign(target, length < 0 ? 0 : static_cast<size_t>(length));
            } else if (S_ISREG(info.st_mode)) {
                int file = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                FUZZ_CHECK(file >= 0, "cannot open " + name);
                node.content = read_fd(file);
                close(file);
            }
            tree[relative.empty() ? name : relative + "/" + name] = node;
        }
        closedir(dir);
        return subdirectories;
    };
    std::vector<Frame> stack{{"", scan(fd, "")}};
    while (true) {
        Frame& top = stack.back();
        if (!top.subdirectories.empty()) {
            std::string name = top.subdirectories.back();
            top.subdirectories.pop_back();
            std::string relative = top.relative.empty() ? name : top.relative + "/" + name;
            int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            FUZZ_CHECK(child >= 0, "cannot open " + relative);
            close(fd);
            fd = child;
            stack.push_back({relative, scan(fd, relative)});
            continue;
        }
        stack.pop_back();
        if (stack.empty()) {
            close(fd);
            return tree;
        }
        int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
    }
}

std::string joined(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        path += (path.empty() ? "" : "/") + component;
    }
    return path;
}

struct Entry {
    std::string name;
    std::vector<std::string> components;
    std::string path;  // components joined with "/"
    bool directory = false;
    bool encrypted = false;
    std::optional<std::string> content;
};

/// What an archive holds by its own account and by what its entries unpack to.
struct Sizes {
    zip_int64_t entries = 0;          // as the central directory counts them
    zip_uint64_t stated = 0;          // the listed entries' stated sizes, added up
    bool unpacks_over_limit = false;  // the file entries unpack to more than MAX_UNPACKED
};

/// The archive's entries as libzip lists them; stops at the first entry it
/// cannot describe, as extraction would. Contents are read up to MAX_UNPACKED
/// in all; an entry beyond it has no content.
std::optional<std::vector<Entry>> list_entries(const uint8_t* data, size_t size, Sizes& sizes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* archive = source == nullptr
                         ? nullptr
                         : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        return std::nullopt;
    }
    std::unique_ptr<zip_t, decltype(&zip_discard)> closer(archive, zip_discard);
    std::vector<Entry> entries;
    sizes = Sizes{};
    zip_uint64_t unpacked = 0;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    sizes.entries = count;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t info;
        zip_stat_init(&info);
        auto index = static_cast<zip_uint64_t>(i);
        if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &info) != 0 ||
            !(info.valid & ZIP_STAT_NAME)) {
            break;
        }
        Entry entry;
        entry.name = info.name;
        entry.components = velmo::safe_entry_components(entry.name);
        entry.path = joined(entry.components);
        entry.directory = !entry.name.empty() && entry.name.back() == '/';
        entry.encrypted =
            (info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE;
        if (info.valid & ZIP_STAT_SIZE) {
            sizes.stated =
                info.size > UINT64_MAX - sizes.stated ? UINT64_MAX : sizes.stated + info.size;
        }
        if (!entry.directory && !sizes.unpacks_over_limit) {
            zip_file_t* file = zip_fopen_index(archive, index, 0);
            if (file != nullptr) {
                std::string content;
                char buffer[65536];
                zip_int64_t got;
                while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) {
                    unpacked += static_cast<zip_uint64_t>(got);
                    if (unpacked > MAX_UNPACKED) {
                        sizes.unpacks_over_limit = true;
                        break;
                    }
                    content.append(buffer, static_cast<size_t>(got));
                }
                if (got == 0) {
                    entry.content = content;
                }
                zip_fclose(file);
            }
        }
        entries.push_back(entry);
    }
    return entries;
}

struct Layout {
    std::string base;
    std::string root;     // with a trailing "/", as "/tmp/" is given
    std::string outside;  // a directory beside the root that the links point into
};

Layout plant() {
    const char* tmpdir = velmo::fuzz::have_private_tmp() ? nullptr : std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") + "/velmo-extract-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    Layout layout{pattern, pattern + "/a/b/root/", pattern + "/outside"};
    for (const std::string& dir : {layout.base + "/a", layout.base + "/a/b", layout.root,
                                   layout.outside, layout.outside + "/dir", layout.root + "sub"}) {
        FUZZ_CHECK(mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
    }
    velmo::fuzz::put_file(layout.outside + "/victim", "victim\n");
    velmo::fuzz::put_file(layout.outside + "/hardvictim", "hard\n");
    const std::pair<std::string, std::string> links[] = {
        {"etc", layout.outside},
        {"up", "../../../outside"},
        {"ca.crt", layout.outside + "/victim"},
        {"alice.key", layout.outside + "/created"},
        {"loop", "loop"},
        {"sub/link", layout.outside + "/dir"},
    };
    for (const auto& [name, target] : links) {
        FUZZ_CHECK(symlink(target.c_str(), (layout.root + name).c_str()) == 0, "link " + name);
    }
    FUZZ_CHECK(
        link((layout.outside + "/hardvictim").c_str(), (layout.root + "hard.crt").c_str()) == 0,
        "hard link");
    return layout;
}

/// Why `entries` must be refused before anything is written because of their
/// names alone; empty when they need not be.
std::string name_refusal(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (entry.name.size() > MAX_NAME_BYTES) {
            return "a name of " + std::to_string(entry.name.size()) + " bytes";
        }
        for (const std::string& part : entry.components) {
            if (part.size() > MAX_PART_BYTES) {
                return shown(entry.name) + " has a part of " + std::to_string(part.size()) +
                       " bytes";
            }
        }
        if (entry.components.size() > MAX_LEVELS) {
            return shown(entry.name) + " has " + std::to_string(entry.components.size()) +
                   " levels";
        }
        if (!entry.components.empty() && velmos_own(entry.components.front())) {
            return shown(entry.name) + " takes one of velmo's own names";
        }
    }
    return "";
}

/// The file entries and the distinct folders that the entries' names make or
/// open below the root, counted together.
size_t files_and_folders(const std::vector<Entry>& entries) {
    std::set<std::string> folders;
    size_t files = 0;
    for (const Entry& entry : entries) {
        size_t folder_levels = entry.components.size();
        if (!entry.directory) {
            ++files;
            folder_levels = folder_levels == 0 ? 0 : folder_levels - 1;
        }
        std::string folder;
        for (size_t level = 0; level < folder_levels; ++level) {
            folder += (level == 0 ? "" : "/") + entry.components[level];
            folders.insert(folder);
        }
    }
    return folders.size() + files;
}

/// True when `path` is `full` or one of its leading directories.
bool on_path_of(const std::string& path, const std::string& full) {
    return full == path || (full.size() > path.size() && full.compare(0, path.size(), path) == 0 &&
                            full[path.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmo::fuzz::enter_private_tmp();
    umask(022);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sizes sizes;
    std::optional<std::vector<Entry>> entries = list_entries(data, size, sizes);

    Layout layout = plant();
    if (velmo::fuzz::have_private_tmp()) {
        FUZZ_CHECK(layout.root.rfind("/tmp/", 0) == 0, "the root is not in /tmp: " + layout.root);
    }
    auto beside_root = [&layout] {
        // Link counts change with what happens inside the root, so they are left out.
        Tree tree = snapshot(layout.base);
        for (auto it = tree.begin(); it != tree.end();) {
            it->second.links = 0;
            it = it->first.compare(0, 9, "a/b/root/") == 0 ? tree.erase(it) : std::next(it);
        }
        return tree;
    };
    Tree outside_before = beside_root();
    Tree planted = snapshot(layout.root);

    std::string failure;
    bool succeeded = false;
    const mode_t masks[] = {0000, 0022, 0777};
    mode_t saved_mask = umask(masks[size % 3]);
    try {
        velmo::extract_archive(std::string_view(reinterpret_cast<const char*>(data), size),
                               layout.root);
        succeeded = true;
    } catch (const velmo::ProtocolError& error) {
        failure = error.what();
    } catch (const velmo::SystemError& error) {
        failure = error.what();
    } catch (const std::exception& error) {
        FUZZ_CHECK(false, std::string("unexpected failure: ") + error.what());
    }
    FUZZ_CHECK(umask(saved_mask) == masks[size % 3], "the umask was not given back");

    std::string detail = succeeded ? "extraction succeeded" : "extraction failed: " + failure;
    if (std::getenv("VELMO_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%s\n", detail.c_str());
    }
    Tree outside_after = beside_root();
    FUZZ_CHECK(outside_after == outside_before, detail + ": something outside the root changed");

    Tree after = snapshot(layout.root);
    if (entries && (sizes.entries > MAX_ENTRIES || sizes.stated > MAX_UNPACKED)) {
        FUZZ_CHECK(!succeeded && after == planted,
                   detail + ": " + std::to_string(sizes.entries) + " entries stating " +
                       std::to_string(sizes.stated) + " bytes, and something was written");
    }
    if (sizes.unpacks_over_limit) {
        FUZZ_CHECK(!succeeded, detail + ": the entries unpack to more than the limit");
    }
    if (entries) {
        // Entries after one that libzip cannot describe are not listed; the
        // extraction fails at that one before writing anything. Folders are
        // counted only for names within the bounds: a name of thousands of
        // levels would cost seconds.
        std::string refusal = name_refusal(*entries);
        if (refusal.empty()) {
            size_t made = files_and_folders(*entries);
            if (made > static_cast<size_t>(MAX_ENTRIES)) {
                refusal = std::to_string(made) + " files and folders";
            }
            FUZZ_CHECK(made > static_cast<size_t>(MAX_ENTRIES) || sizes.entries > MAX_ENTRIES ||
                           failure != TOO_MANY_ENTRIES,
                       detail + ": only " + std::to_string(made) + " files and folders");
        }
        FUZZ_CHECK(refusal.empty() || (!succeeded && after == planted),
                   detail + ": " + refusal + ", and something was written");
    }
    size_t changed = 0;
    for (const auto& [path, node] : after) {
        auto was = planted.find(path);
        if (was == planted.end() || was->second.mode != node.mode ||
            was->second.content != node.content) {
            ++changed;
        }
        size_t levels = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
        FUZZ_CHECK(levels <= MAX_LEVELS, detail + ": " + shown(path) + " lies " +
                                             std::to_string(levels) + " levels deep");
        FUZZ_CHECK(path.find('/') != std::string::npos || was != planted.end() || !velmos_own(path),
                   detail + ": " + shown(path) + " takes one of velmo's own names");
    }
    FUZZ_CHECK(changed <= static_cast<size_t>(MAX_ENTRIES),
               detail + ": " + std::to_string(changed) + " files and folders new or changed");
    std::string::size_type written = 0;
    for (const auto& [path, node] : after) {
        auto was = planted.find(path);
        if (S_ISREG(node.mode) && (was == planted.end() || was->second != node)) {
            written += node.content.size();
        }
    }
    FUZZ_CHECK(written <= MAX_UNPACKED, detail + ": " + std::to_string(written) + " bytes written");
    std::set<std::string> entry_paths;
    if (entries) {
        for (const Entry& entry : *entries) {
            entry_paths.insert(entry.path);
        }
    }
    for (const auto& [path, node] : after) {
        std::string where = detail + ": " + shown(path);
        std::string last =
            path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        FUZZ_CHECK(last.rfind(".velmo-", 0) != 0 || entry_paths.count(path) > 0,
                   where + " is a temporary file left behind");
        auto was = planted.find(path);
        bool unchanged_plant = was != planted.end() && was->second.mode == node.mode &&
                               was->second.content == node.content;
        if (S_ISLNK(node.mode)) {
            FUZZ_CHECK(unchanged_plant, where + " is a link the extraction made or changed");
        }
        if (unchanged_plant) {
            continue;
        }
        FUZZ_CHECK(S_ISREG(node.mode) || S_ISDIR(node.mode),
                   where + " is neither file nor directory");
        FUZZ_CHECK((node.mode & 07777) == (S_ISDIR(node.mode) ? 0700 : 0600),
                   where + " has mode " + std::to_string(node.mode & 07777));
        if (was != planted.end() && S_ISDIR(was->second.mode) && S_ISDIR(node.mode)) {
            continue;
        }
        bool explained = false;
        for (const std::string& entry_path : entry_paths) {
            if (on_path_of(path, entry_path)) {
                explained = true;
                break;
            }
        }
        FUZZ_CHECK(explained, where + " lies on no entry's path");
    }

    if (succeeded) {
        FUZZ_CHECK(entries.has_value(), "an archive that libzip cannot open was extracted");
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(data), size).find("PK\x05\x06") !=
                       std::string_view::npos,
                   "input without an end of central directory was taken for an archive");
        std::map<std::string, std::string> files;
        for (const Entry& entry : *entries) {
            FUZZ_CHECK(!entry.encrypted, "encrypted entry " + shown(entry.name) + " extracted");
            if (entry.directory) {
                if (!entry.path.empty()) {
                    auto it = after.find(entry.path);
                    FUZZ_CHECK(it != after.end() && S_ISDIR(it->second.mode),
                               "directory entry " + shown(entry.name) + " missing");
                }
                continue;
            }
            FUZZ_CHECK(entry.content.has_value(),
                       "entry " + shown(entry.name) + " extracted although it cannot be read");
            files[entry.path] = *entry.content;
        }
        for (const auto& [path, content] : files) {
            auto it = after.find(path);
            FUZZ_CHECK(it != after.end() && S_ISREG(it->second.mode) && it->second.links == 1 &&
                           it->second.content == content,
                       "file " + shown(path) + " does not hold its entry's content");
        }
    }
    velmo::fuzz::remove_tree(layout.base);
    return 0;
}
