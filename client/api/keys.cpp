#include <zip.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace velmo {

namespace {

/// Where the key bundle is unpacked; the profile names its files relative to it.
constexpr const char* KEY_DIRECTORY = "/tmp/";

/// What a key bundle may hold at most: /tmp is memory on Tails. A bundle needs
/// three small files. Entries count with the folders they make or open.
constexpr zip_int64_t MAX_ENTRIES = 64;
constexpr zip_uint64_t MAX_UNPACKED_BYTES = 4 << 20;
const std::string TOO_MANY_ENTRIES = "key bundle: more than 64 entries";
const std::string TOO_LARGE = "key bundle: more than 4 MiB unpacked";

/// How long and deep an entry name may be: far more than a bundle needs, and
/// each part within what a file name may be.
constexpr size_t MAX_NAME_BYTES = 1024;
constexpr size_t MAX_PART_BYTES = 255;
constexpr size_t MAX_LEVELS = 8;

/// velmo's own files in /tmp (the firewall rewrite and its backup, the
/// profile), and how the names it makes there begin (the passphrase hand-over
/// directory, temporary files). No entry may take one of them.
constexpr std::string_view OWN_NAMES[] = {"ferm.conf", "ferm.conf.back", "config.ovpn"};
constexpr std::string_view OWN_PREFIXES[] = {"velmo-", ".velmo-"};

std::string zip_problem(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

/// Copies entry `index` into `fd`; the entry's CRC is checked at its end.
/// `budget` is what may still be written, whatever the archive's size fields
/// say; it is counted down by what was written.
void copy_entry(zip_t* archive, zip_uint64_t index, const std::string& name, int fd,
                const std::string& what, zip_uint64_t& budget) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry) {
        throw ProtocolError("key bundle: cannot read entry " + name + ": " + zip_problem(archive));
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closer(entry, zip_fclose);
    char buffer[65536];
    while (true) {
        zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
        if (got < 0) {
            throw ProtocolError("key bundle: entry " + name +
                                " is damaged: " + zip_error_strerror(zip_file_get_error(entry)));
        }
        if (got == 0) {
            return;
        }
        if (static_cast<zip_uint64_t>(got) > budget) {
            throw ProtocolError(TOO_LARGE);
        }
        budget -= static_cast<zip_uint64_t>(got);
        write_all(fd, std::string_view(buffer, static_cast<size_t>(got)), what);
    }
}

/// The components of entry `index`, named `name`; refuses a name that is too
/// long or too deep, or that would take one of velmo's own names in /tmp.
std::vector<std::string> checked_components(const std::string& name, zip_int64_t index) {
    if (name.size() > MAX_NAME_BYTES) {
        throw ProtocolError("key bundle: the name of entry " + std::to_string(index) +
                            " is longer than 1024 bytes");
    }
    std::vector<std::string> components = safe_entry_components(name);
    for (const std::string& part : components) {
        if (part.size() > MAX_PART_BYTES) {
            throw ProtocolError("key bundle: entry \"" + name +
                                "\" has a part longer than 255 bytes");
        }
    }
    if (components.size() > MAX_LEVELS) {
        throw ProtocolError("key bundle: entry \"" + name +
                            "\" is nested too deeply (more than 8 levels)");
    }
    if (components.empty()) {
        return components;
    }
    const std::string& first = components.front();
    for (std::string_view own : OWN_NAMES) {
        if (first == own) {
            throw ProtocolError("key bundle: entry \"" + name +
                                "\" would replace velmo's own /tmp/" + first);
        }
    }
    for (std::string_view prefix : OWN_PREFIXES) {
        if (first.starts_with(prefix)) {
            throw ProtocolError("key bundle: entry \"" + name +
                                "\" would take a /tmp name starting \"" + std::string(prefix) +
                                "\", which velmo keeps for its own files");
        }
    }
    return components;
}

bool is_directory_entry(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

}  // namespace

std::vector<std::string> safe_entry_components(std::string_view name) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) {
            slash = name.size();
        }
        std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != "." && part != "..") {
            components.emplace_back(part);
        }
        start = slash + 1;
    }
    return components;
}

void extract_archive(std::string_view archive, const std::string& root) {
    // libzip takes no bytes at all for an archive without entries; a real one
    // has at least its end-of-central-directory record.
    if (archive.empty()) {
        throw ProtocolError("key bundle: the answer is empty, not a ZIP archive");
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) {
        std::string problem = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ProtocolError("key bundle: " + problem);
    }
    zip_t* opened = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!opened) {
        std::string problem = zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        throw ProtocolError("key bundle: not a usable ZIP archive: " + problem);
    }
    zip_error_fini(&error);
    std::unique_ptr<zip_t, decltype(&zip_discard)> closer(opened, zip_discard);

    // The limits are checked from the archive's own sizes before anything is
    // written, and again on what is written.
    zip_int64_t count = zip_get_num_entries(opened, 0);
    if (count > MAX_ENTRIES) {
        throw ProtocolError(TOO_MANY_ENTRIES);
    }
    // So are the names, and the folders and files that they make or open count
    // against the entry limit.
    std::vector<zip_stat_t> entries(static_cast<size_t>(count < 0 ? 0 : count));
    std::vector<std::vector<std::string>> paths(entries.size());
    zip_uint64_t declared = 0;
    std::set<std::string> folders;
    size_t files = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t& info = entries[static_cast<size_t>(i)];
        zip_stat_init(&info);
        if (zip_stat_index(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT, &info) != 0 ||
            !(info.valid & ZIP_STAT_NAME)) {
            throw ProtocolError("key bundle: cannot read entry " + std::to_string(i) + ": " +
                                zip_problem(opened));
        }
        if (info.valid & ZIP_STAT_SIZE) {
            if (info.size > MAX_UNPACKED_BYTES - declared) {
                throw ProtocolError(TOO_LARGE);
            }
            declared += info.size;
        }
        std::string name = info.name;
        paths[static_cast<size_t>(i)] = checked_components(name, i);
        const std::vector<std::string>& components = paths[static_cast<size_t>(i)];
        size_t levels = components.size();
        if (!is_directory_entry(name)) {
            ++files;
            levels = levels == 0 ? 0 : levels - 1;
        }
        std::string folder;
        for (size_t level = 0; level < levels; ++level) {
            folder += (level == 0 ? "" : "/") + components[level];
            folders.insert(folder);
        }
        if (folders.size() + files > static_cast<size_t>(MAX_ENTRIES)) {
            throw ProtocolError(TOO_MANY_ENTRIES);
        }
    }
    zip_uint64_t budget = MAX_UNPACKED_BYTES;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const zip_stat_t& info = entries[index];
        std::string name = info.name;
        if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE) {
            throw ProtocolError("key bundle: entry " + name + " is encrypted");
        }
        if ((info.valid & ZIP_STAT_COMP_METHOD) &&
            !zip_compression_method_supported(static_cast<zip_int32_t>(info.comp_method), 0)) {
            throw ProtocolError("key bundle: entry " + name +
                                " uses an unsupported compression method");
        }
        const std::vector<std::string>& components = paths[index];
        if (is_directory_entry(name)) {
            if (!components.empty()) {
                make_directories_below(root, components);
            }
            continue;
        }
        if (components.empty()) {
            throw ProtocolError("key bundle: entry \"" + name + "\" has no usable file name");
        }
        write_file_below(root, components, [&](int fd, const std::string& what) {
            copy_entry(opened, index, name, fd, what, budget);
        });
    }
}

void download_keys(const std::string& username, const std::string& password) {
    ApiResult answer =
        send_to_api(credentials_query("getuserkeys/dapp/true/username/", username, password));
    if (!answer) {
        throw ProtocolError("getuserkeys: the service refused the call");
    }
    extract_archive(*answer, KEY_DIRECTORY);
}

}  // namespace velmo
