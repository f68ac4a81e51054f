#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "api/api.h"
#include "api/zip_builder.h"
#include "firewall/firewall.h"
#include "harness/temp_dir.h"
#include "platform/errors.h"
#include "session/settings.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::TempDir;
using test::ZipEntry;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void spit(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

/// Everything below `root`, links not followed: relative path -> "file:<content>",
/// "dir" or "link:<target>".
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            found[name] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            found[name] = "dir";
        } else {
            found[name] = "file:" + slurp(entry.path().string());
        }
    }
    return found;
}

using Tree = std::map<std::string, std::string>;

struct ComponentsCase {
    const char* name;
    std::vector<std::string> expected;
};

// Catches a component that would climb out of the target ("..") or restart
// at the root ("/abs") surviving the split.
TEST(SafeEntryComponents, DropsEmptyDotAndDotDot) {
    const ComponentsCase cases[] = {
        {"ca.crt", {"ca.crt"}},
        {"../etc/x", {"etc", "x"}},
        {"/abs/y", {"abs", "y"}},
        {"keys/", {"keys"}},
        {"a/./b//c", {"a", "b", "c"}},
        {"../../..", {}},
        {"/", {}},
        {"", {}},
        {"...", {"..."}},
        {"..a/b..", {"..a", "b.."}},
        {"..\\x", {"..\\x"}},
    };
    for (const ComponentsCase& c : cases) {
        EXPECT_EQ(safe_entry_components(c.name), c.expected) << "name \"" << c.name << "\"";
    }
}

// Catches entries that leave the target directory or are placed elsewhere than
// their name (with "", "." and ".." dropped) says.
TEST(ExtractArchive, KeepsEveryEntryBelowTheRoot) {
    // Not "velmo-...": that name is velmo's own in /tmp and would be refused.
    TempDir outside("outside");
    TempDir root;
    std::string relative_escape = "../" + fs::path(outside.path()).filename().string() + "/x";
    std::string archive = build_zip({
        {.name = "../etc/x", .data = "one"},
        {.name = "/abs/y", .data = "two"},
        {.name = "keys/"},
        {.name = "./a/./b//c", .data = "three"},
        {.name = relative_escape, .data = "four"},
        {.name = outside / "direct", .data = "five"},
        {.name = "..\\win", .data = "six"},
    });
    extract_archive(archive, root.path());
    std::string outside_rel = fs::path(outside.path()).relative_path().string();
    std::string outside_name = fs::path(outside.path()).filename().string();
    Tree expected = {
        {"etc", "dir"},          {"etc/x", "file:one"},
        {"abs", "dir"},          {"abs/y", "file:two"},
        {"keys", "dir"},         {"a", "dir"},
        {"a/b", "dir"},          {"a/b/c", "file:three"},
        {outside_name, "dir"},   {outside_name + "/x", "file:four"},
        {"..\\win", "file:six"},
    };
    // The absolute name lands below the root, one directory per component.
    std::string part;
    std::string built;
    for (const auto& component : fs::path(outside_rel)) {
        built = built.empty() ? component.string() : built + "/" + component.string();
        expected[built] = "dir";
    }
    expected[outside_rel + "/direct"] = "file:five";
    EXPECT_EQ(tree(root.path()), expected);
    EXPECT_EQ(tree(outside.path()), Tree{});
}

// Catches extraction in the order of the local headers instead of the central
// directory's: the entry listed first in the directory must be written before
// the damaged one stops the extraction.
TEST(ExtractArchive, FollowsCentralDirectoryOrder) {
    TempDir root;
    std::string archive = build_zip(
        {
            {.name = "alice.crt", .data = "damaged", .crc = 1},
            {.name = "ca.crt", .data = "listed first"},
        },
        {1, 0});
    EXPECT_THROW(extract_archive(archive, root.path()), ProtocolError);
    EXPECT_EQ(tree(root.path()), (Tree{{"ca.crt", "file:listed first"}}));
}

// Catches a file left from an earlier Connect being appended to or kept
// instead of replaced.
TEST(ExtractArchive, ReplacesAnExistingFile) {
    TempDir root;
    spit(root / "ca.crt", "an older and much longer certificate from the last Connect");
    extract_archive(build_zip({{.name = "ca.crt", .data = "new"}}), root.path());
    EXPECT_EQ(tree(root.path()), (Tree{{"ca.crt", "file:new"}}));
}

// Catches a planted link in the target being written through: the link must be
// replaced by the new file and its target left alone.
TEST(ExtractArchive, ReplacesAPlantedFileLinkInsteadOfWritingThroughIt) {
    TempDir outside;
    TempDir root;
    spit(outside / "bashrc", "user's own file");
    fs::create_symlink(outside / "bashrc", root / "ca.crt");
    fs::create_symlink(outside / "missing", root / "alice.crt");
    extract_archive(build_zip({{.name = "ca.crt", .data = "new ca"},
                               {.name = "alice.crt", .data = "new cert"}}),
                    root.path());
    EXPECT_EQ(tree(root.path()), (Tree{{"ca.crt", "file:new ca"}, {"alice.crt", "file:new cert"}}));
    EXPECT_EQ(tree(outside.path()), (Tree{{"bashrc", "file:user's own file"}}));
}

// Catches a planted directory link being followed, which would let an entry
// write anywhere the link points (a /tmp/etc -> /etc).
TEST(ExtractArchive, NeverFollowsAPlantedDirectoryLink) {
    const char* names[] = {"etc/x", "../etc/x", "etc/", "etc/sub/y", "deep/etc/x"};
    for (const char* name : names) {
        TempDir outside;
        TempDir root;
        fs::create_directory(root / "deep");
        fs::create_directory_symlink(outside.path(), root / "etc");
        fs::create_directory_symlink(outside.path(), root / "deep/etc");
        Tree before = tree(root.path());
        std::string archive = build_zip({{.name = name, .data = "payload"}});
        EXPECT_THROW(extract_archive(archive, root.path()), SystemError) << name;
        EXPECT_EQ(tree(outside.path()), Tree{}) << name;
        EXPECT_EQ(tree(root.path()), before) << name;
    }
}

// Catches the archive's own attributes reaching the disk: a stored symbolic
// link must become a plain file, and set-id, world-writable or world-readable
// modes must not apply.
TEST(ExtractArchive, IgnoresStoredAttributes) {
    TempDir root;
    std::string archive = build_zip({
        {.name = "link", .data = "/etc/passwd", .unix_mode = 0120777},
        {.name = "setuid", .data = "x", .unix_mode = 0104777},
        {.name = "open/", .unix_mode = 040777},
    });
    extract_archive(archive, root.path());
    EXPECT_EQ(tree(root.path()),
              (Tree{{"link", "file:/etc/passwd"}, {"setuid", "file:x"}, {"open", "dir"}}));
    struct stat info;
    ASSERT_EQ(lstat((root / "setuid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat((root / "open").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Catches key files or their directories that other local users can read,
// list or replace because they took their modes from the umask (even the most
// open one) or from the archive: files 0600, directories 0700.
TEST(ExtractArchive, KeyFilesAreReadableByTheUserAloneWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0777}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir root;
        spit(root / "ca.crt", "an older certificate");
        ASSERT_EQ(chmod((root / "ca.crt").c_str(), 0644), 0);
        std::string archive = build_zip({
            {.name = "ca.crt", .data = "ca", .unix_mode = 0100644},
            {.name = "keys/alice.key", .data = "key", .unix_mode = 0100666},
            {.name = "keys/old/"},
            {.name = "alice.crt", .data = "crt"},
        });
        mode_t saved = umask(static_cast<mode_t>(mask));
        extract_archive(archive, root.path());
        umask(saved);
        const std::pair<const char*, mode_t> expected[] = {{"ca.crt", 0600},
                                                           {"keys", 0700},
                                                           {"keys/alice.key", 0600},
                                                           {"keys/old", 0700},
                                                           {"alice.crt", 0600}};
        for (const auto& [name, mode] : expected) {
            struct stat info;
            ASSERT_EQ(lstat((root / name).c_str(), &info), 0) << name;
            EXPECT_EQ(info.st_mode & 07777, mode) << name;
        }
    }
}

struct NameCase {
    std::string raw;
    std::uint16_t flags;
    std::string decoded;
};

// Catches names decoded by guessing instead of by the language-encoding flag:
// UTF-8 only with bit 11, code page 437 otherwise.
TEST(ExtractArchive, DecodesNamesByTheirFlag) {
    const NameCase cases[] = {
        {"caf\xC3\xA9", test::ZIP_UTF8_NAME, "café"},
        {"caf\xC3\xA9", 0, "caf├⌐"},
        {"\x82t\xE9", 0, "étΘ"},
        {"\x8E\x99\x9A\xE1", 0, "ÄÖÜß"},
        {"plain.txt", test::ZIP_UTF8_NAME, "plain.txt"},
        {"plain.txt", 0, "plain.txt"},
    };
    for (const NameCase& c : cases) {
        TempDir root;
        extract_archive(build_zip({{.name = c.raw, .data = "x", .flags = c.flags}}), root.path());
        EXPECT_EQ(tree(root.path()), (Tree{{c.decoded, "file:x"}})) << c.decoded;
    }
}

// Catches an empty archive taken for a broken one: it is valid and writes nothing.
TEST(ExtractArchive, EmptyArchiveWritesNothing) {
    TempDir root;
    std::string empty = build_zip({});
    ASSERT_EQ(empty.size(), 22u);
    extract_archive(empty, root.path());
    EXPECT_EQ(tree(root.path()), Tree{});
}

struct BrokenCase {
    const char* what;
    std::string archive;
};

std::vector<BrokenCase> broken_archives() {
    std::string good = build_zip({{.name = "ca.crt", .data = "certificate"}});
    return {
        {"empty body", ""},
        {"HTML page", "<html><body>Not found</body></html>"},
        {"JSON envelope", R"({"data":{"status":"1"}})"},
        {"cut-off archive", good.substr(0, good.size() - 10)},
        {"cut-off entry data", good.substr(0, 40)},
        {"wrong checksum", build_zip({{.name = "ca.crt",
                                       .data = "certificate",
                                       .crc = test::crc32_of("certificate") ^ 1}})},
        {"wrong size", build_zip({{.name = "ca.crt", .data = "certificate", .size = 5}})},
        {"encrypted entry", build_zip({{.name = "ca.crt",
                                        .data = std::string(12, '\x5a') + "certificate",
                                        .flags = test::ZIP_ENCRYPTED}})},
        {"unsupported method",
         build_zip({{.name = "ca.crt", .data = "certificate", .method = 97}})},
        {"unknown method", build_zip({{.name = "ca.crt", .data = "certificate", .method = 200}})},
        {"deflate data that does not inflate",
         build_zip(
             {{.name = "ca.crt", .data = "\xff\xff\xff\xff", .method = 8, .crc = 0, .size = 4}})},
        {"UTF-8 flag on a name that is not UTF-8",
         build_zip({{.name = "ca\xff.crt", .data = "x", .flags = test::ZIP_UTF8_NAME}})},
        {"two entries of one name",
         build_zip({{.name = "ca.crt", .data = "one"}, {.name = "ca.crt", .data = "two"}})},
        {"file entry named ..", build_zip({{.name = "..", .data = "x"}})},
    };
}

// Catches damaged, encrypted or unreadable archives written anyway, even in
// part: the failure leaves nothing behind, not even a temporary file.
TEST(ExtractArchive, RefusesBrokenArchivesWithoutWriting) {
    for (const BrokenCase& c : broken_archives()) {
        TempDir root;
        try {
            extract_archive(c.archive, root.path());
            ADD_FAILURE() << c.what << ": extracted";
        } catch (const ProtocolError& failure) {
            SUCCEED();
        } catch (const std::exception& failure) {
            ADD_FAILURE() << c.what << ": " << failure.what() << " is not a ProtocolError";
        }
        EXPECT_EQ(tree(root.path()), Tree{}) << c.what;
    }
}

// Catches a failure that undoes entries already extracted, or one that goes on
// with the entries after it.
TEST(ExtractArchive, StopsAtTheFirstBrokenEntry) {
    TempDir root;
    std::string archive = build_zip({
        {.name = "ca.crt", .data = "good"},
        {.name = "alice.crt", .data = "damaged", .crc = 1},
        {.name = "alice.key", .data = "never reached"},
    });
    EXPECT_THROW(extract_archive(archive, root.path()), ProtocolError);
    EXPECT_EQ(tree(root.path()), (Tree{{"ca.crt", "file:good"}}));
}

constexpr std::size_t MIB = 1 << 20;

/// The failure of extracting `archive` into `root`: its description, or
/// "extracted" when there was none.
std::string extraction_failure(const std::string& archive, const std::string& root) {
    try {
        extract_archive(archive, root);
        return "extracted";
    } catch (const ProtocolError& failure) {
        return failure.what();
    } catch (const std::exception& failure) {
        return std::string("not a ProtocolError: ") + failure.what();
    }
}

std::vector<ZipEntry> numbered_entries(int count) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({.name = "f" + std::to_string(i), .data = "x"});
    }
    return entries;
}

// Catches a bundle of many entries filling /tmp (memory on Tails), or one
// checked only while it is being written: 64 entries are fine, 65 are refused
// before the first is written.
TEST(ExtractArchive, AtMost64Entries) {
    TempDir fits;
    EXPECT_EQ(extraction_failure(build_zip(numbered_entries(64)), fits.path()), "extracted");
    EXPECT_EQ(tree(fits.path()).size(), 64u);
    TempDir refused;
    EXPECT_EQ(extraction_failure(build_zip(numbered_entries(65)), refused.path()),
              "key bundle: more than 64 entries");
    EXPECT_EQ(tree(refused.path()), Tree{});
}

/// The last part of one of velmo's own paths in /tmp.
std::string own_name(std::string_view path) {
    return fs::path(path).filename().string();
}

/// An entry named `name` behind a good one, which must not be written either
/// when `name` is refused.
std::string behind_a_good_entry(const std::string& name) {
    if (!name.empty() && name.back() == '/') {
        return build_zip({{.name = "ca.crt", .data = "ca"}, {.name = name}});
    }
    return build_zip({{.name = "ca.crt", .data = "ca"}, {.name = name, .data = "planted"}});
}

// Catches a bundle that replaces velmo's own files in /tmp (the firewall
// backup that root moves back to /etc, the rewrite, the profile) or takes the
// names of its hand-over directory or temporary files: as file or folder, at
// the top or behind "../", "./" or "/", refused whole before anything is written.
TEST(ExtractArchive, RefusesVelmosOwnNamesInTmp) {
    auto replaces = [](const std::string& own) { return "would replace velmo's own /tmp/" + own; };
    auto takes = [](const std::string& prefix) {
        return "would take a /tmp name starting \"" + prefix +
               "\", which velmo keeps for its own files";
    };
    const std::pair<std::string, std::string> planted[] = {
        {own_name(FERM_BACKUP), replaces("ferm.conf.back")},
        {own_name(FERM_REWRITE), replaces("ferm.conf")},
        {own_name(OVPN_CONFIG_FILE), replaces("config.ovpn")},
        {"velmo-", takes("velmo-")},
        {"velmo-a1B2c3D4e5F6g7H8", takes("velmo-")},
        {".velmo-", takes(".velmo-")},
        {".velmo-abcdefghijkl", takes(".velmo-")},
    };
    for (const auto& [own, refusal] : planted) {
        for (const std::string& name :
             {own, own + "/", "../" + own, "../../" + own + "/", "./" + own, "/" + own,
              "/" + own + "/", "./../" + own + "/x.crt", own + "/keys/alice.key"}) {
            TempDir root;
            EXPECT_EQ(extraction_failure(behind_a_good_entry(name), root.path()),
                      "key bundle: entry \"" + name + "\" " + refusal);
            EXPECT_EQ(tree(root.path()), Tree{}) << name;
        }
    }
}

// Catches the refusal of velmo's own names reaching names that only look like
// them: deeper in the bundle, longer, in another letter case, or with the
// prefix not at the start.
TEST(ExtractArchive, AcceptsNamesThatOnlyLookLikeVelmosOwn) {
    const char* lookalikes[] = {"keys/ferm.conf",  "keys/ferm.conf.back",
                                "a/config.ovpn",   "keys/velmo-a",
                                "keys/.velmo-a",   "ferm.conf2",
                                "ferm.con",        "ferm.conf.back~",
                                "config.ovpn.old", "Ferm.conf",
                                "CONFIG.OVPN",     "Velmo-a",
                                "xvelmo-a",        "velmo",
                                ".velmo",          "velmo_a",
                                "..velmo-a",       " velmo-a"};
    for (const std::string name : lookalikes) {
        for (bool folder : {false, true}) {
            TempDir root;
            std::string archive = behind_a_good_entry(folder ? name + "/" : name);
            EXPECT_EQ(extraction_failure(archive, root.path()), "extracted") << name;
            Tree found = tree(root.path());
            EXPECT_EQ(found[name], folder ? "dir" : "file:planted") << name;
            EXPECT_EQ(found["ca.crt"], "file:ca") << name;
        }
    }
}

struct CountCase {
    const char* what;
    std::vector<ZipEntry> entries;
    std::size_t made;  // files and folders; 0: refused
};

/// `files` file entries spread over the top-level folders d0 .. d(folders-1).
std::vector<ZipEntry> files_in_folders(int files, int folders) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < files; ++i) {
        entries.push_back(
            {.name = "d" + std::to_string(i % folders) + "/f" + std::to_string(i), .data = "x"});
    }
    return entries;
}

/// `count` directory entries e0/ .. e(count-1)/ and then `last`.
std::vector<ZipEntry> folders_and(int count, ZipEntry last) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({.name = "e" + std::to_string(i) + "/"});
    }
    entries.push_back(std::move(last));
    return entries;
}

// Catches folders made for free: every distinct folder a bundle makes or
// opens, by a directory entry or on a file's path, counts against the limit of
// 64 with the files, once however many entries name it, and a bundle over it
// is refused before anything is written.
TEST(ExtractArchive, FoldersCountAgainstTheEntryLimit) {
    std::vector<ZipEntry> one_deeper = files_in_folders(32, 32);
    one_deeper[0].name = "d0/sub/f0";
    std::vector<ZipEntry> shared;
    for (int i = 0; i < 60; ++i) {
        shared.push_back(
            {.name = (i % 2 ? "./keys/f" : "../keys/f") + std::to_string(i), .data = "x"});
    }
    shared.push_back({.name = "keys/"});
    shared.push_back({.name = "/keys/sub/"});
    shared.push_back({.name = "keys/sub/a.key", .data = "x"});
    shared.push_back({.name = "keys//sub/b.key", .data = "x"});
    const CountCase cases[] = {
        {"3 files in 2 folders",
         {{.name = "keys/ca.crt", .data = "x"},
          {.name = "keys/sub/alice.crt", .data = "x"},
          {.name = "keys/sub/alice.key", .data = "x"}},
         5},
        {"40 files in 30 folders", files_in_folders(40, 30), 0},
        {"32 files in 32 folders", files_in_folders(32, 32), 64},
        {"32 files in 33 folders", one_deeper, 0},
        {"60 folders, 3 more and a file on its path",
         folders_and(60, {.name = "e0/x/y/z/f", .data = "x"}), 64},
        {"60 folders, 4 more and a file on its path",
         folders_and(60, {.name = "e0/x/y/z/w/f", .data = "x"}), 0},
        {"60 folders and 4 more by a directory entry", folders_and(60, {.name = "e1/x/y/z/w/"}),
         64},
        {"60 folders and 5 more by a directory entry", folders_and(60, {.name = "e1/x/y/z/w/v/"}),
         0},
        {"62 files and 2 folders named many times", shared, 64},
    };
    for (const CountCase& c : cases) {
        TempDir root;
        EXPECT_EQ(extraction_failure(build_zip(c.entries), root.path()),
                  c.made > 0 ? "extracted" : "key bundle: more than 64 entries")
            << c.what;
        EXPECT_EQ(tree(root.path()).size(), c.made) << c.what;
    }
}

struct NameBoundCase {
    std::string name;
    std::string refusal;  // empty: accepted
    std::string placed;   // where an accepted entry lands
};

/// "a/b/c/..." of `levels` components, each `width` bytes long.
std::string levels_of(int levels, std::size_t width = 1) {
    std::string name;
    for (int i = 0; i < levels; ++i) {
        name += (i == 0 ? "" : "/") + std::string(width, static_cast<char>('a' + i));
    }
    return name;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Catches names that make folders without end (an inode of /tmp each) or
// parts no file system takes: at most 8 levels after "", "." and ".." are
// dropped, 255 bytes a part and 1024 bytes the whole name as sent, refused
// whole before anything is written.
TEST(ExtractArchive, BoundsTheLengthAndDepthOfEntryNames) {
    auto too_deep = [](const std::string& name) {
        return "key bundle: entry \"" + name + "\" is nested too deeply (more than 8 levels)";
    };
    auto part_too_long = [](const std::string& name) {
        return "key bundle: entry \"" + name + "\" has a part longer than 255 bytes";
    };
    const std::string name_too_long = "key bundle: the name of entry 1 is longer than 1024 bytes";
    const NameBoundCase cases[] = {
        {levels_of(8), "", levels_of(8)},
        {levels_of(8) + "/", "", levels_of(8)},
        {"../../" + levels_of(8) + "/./", "", levels_of(8)},
        {levels_of(9), too_deep(levels_of(9)), ""},
        {levels_of(9) + "/", too_deep(levels_of(9) + "/"), ""},
        {"./" + levels_of(8) + "//../x", too_deep("./" + levels_of(8) + "//../x"), ""},
        {std::string(255, 'k'), "", std::string(255, 'k')},
        {std::string(256, 'k'), part_too_long(std::string(256, 'k')), ""},
        {"keys/" + std::string(256, 'k') + "/",
         part_too_long("keys/" + std::string(256, 'k') + "/"), ""},
        {"/" + levels_of(4, 255), "", levels_of(4, 255)},
        {"//" + levels_of(4, 255), name_too_long, ""},
        {repeated("../", 341) + "x", "", "x"},
        {repeated("../", 341) + "xy", name_too_long, ""},
    };
    ASSERT_EQ(cases[9].name.size(), 1024u);
    ASSERT_EQ(cases[11].name.size(), 1024u);
    for (const NameBoundCase& c : cases) {
        TempDir root;
        std::string shown = c.name.substr(0, 40) + "... (" + std::to_string(c.name.size()) + ")";
        std::string failure = extraction_failure(behind_a_good_entry(c.name), root.path());
        Tree found = tree(root.path());
        if (c.refusal.empty()) {
            EXPECT_EQ(failure, "extracted") << shown;
            std::size_t levels = std::count(c.placed.begin(), c.placed.end(), '/') + 1;
            EXPECT_EQ(found.size(), levels + 1) << shown;
            EXPECT_EQ(found[c.placed], c.name.back() == '/' ? "dir" : "file:planted") << shown;
        } else {
            EXPECT_EQ(failure, c.refusal) << shown;
            EXPECT_EQ(found, Tree{}) << shown;
        }
    }
}

/// "c/c/c/.../c": as long as fits in `bytes`, a folder for every 2 bytes.
std::string nested_folders(char c, std::size_t bytes) {
    std::string name;
    while (name.size() + 2 < bytes) {
        name += c;
        name += '/';
    }
    return name + c;
}

// Catches the answer that made about 250,000 nested folders in /tmp: entries
// "a/a/a/...", "b/b/b/..." with the longest names a ZIP holds, 1 MiB in all
// (the most an answer may be), refused before one folder is made.
TEST(ExtractArchive, RefusesAMebibyteOfNestedFolders) {
    constexpr std::size_t LONGEST_NAME = 65535;
    constexpr std::size_t ENTRY_BYTES = 30 + 46 + 1;  // both headers and the content "x"
    std::vector<ZipEntry> entries;
    std::size_t size = 22;  // end of central directory
    std::size_t folders = 0;
    for (char c = 'a'; size + ENTRY_BYTES + 2 <= MIB; ++c) {
        std::size_t room = std::min(LONGEST_NAME, (MIB - size - ENTRY_BYTES) / 2);
        entries.push_back({.name = nested_folders(c, room), .data = "x"});
        size += ENTRY_BYTES + 2 * entries.back().name.size();
        folders += entries.back().name.size() / 2;
    }
    std::string archive = build_zip(entries);
    ASSERT_EQ(archive.size(), size);
    ASSERT_GT(archive.size(), MIB - 100);
    ASSERT_LE(archive.size(), MIB);
    ASSERT_GT(folders, 250000u);
    TempDir root;
    EXPECT_EQ(extraction_failure(archive, root.path()),
              "key bundle: the name of entry 0 is longer than 1024 bytes");
    EXPECT_EQ(tree(root.path()), Tree{});
}

// Catches a bundle that unpacks to more than 4 MiB, or one checked only while
// being written: the archive's own sizes stop it before anything is written,
// even an entry that alone would fit.
TEST(ExtractArchive, AtMost4MiBUnpackedByTheArchiveSizes) {
    const std::string three_mib(3 * MIB, 'a');
    TempDir fits;
    EXPECT_EQ(extraction_failure(build_zip({{.name = "a", .data = three_mib},
                                            {.name = "b", .data = std::string(MIB, 'b')}}),
                                 fits.path()),
              "extracted");
    EXPECT_EQ(tree(fits.path()).size(), 2u);
    TempDir refused;
    EXPECT_EQ(extraction_failure(build_zip({{.name = "a", .data = three_mib},
                                            {.name = "b", .data = std::string(MIB + 1, 'b')}}),
                                 refused.path()),
              "key bundle: more than 4 MiB unpacked");
    EXPECT_EQ(tree(refused.path()), Tree{});
}

// Catches size fields taken on trust: entries whose headers claim a few bytes
// but that inflate to far more are stopped at the limit while being written,
// across entries, and leave no part of a file behind (the entries completed
// before stay, as after any other failure).
TEST(ExtractArchive, AtMost4MiBUnpackedWhateverTheSizesClaim) {
    const std::string zeros(5 * MIB, '\0');
    const std::string three_mib(3 * MIB, 'c');
    struct LyingCase {
        const char* what;
        std::vector<ZipEntry> entries;
        std::map<std::string, std::size_t> left;  // file sizes
    };
    const LyingCase cases[] = {
        {"one entry",
         {{.name = "ca.crt", .data = "ca"},
          {.name = "alice.key",
           .data = test::deflated(zeros),
           .method = 8,
           .crc = test::crc32_of(zeros),
           .size = 100}},
         {{"ca.crt", 2}}},
        {"across entries",
         {{.name = "first",
           .data = test::deflated(three_mib),
           .method = 8,
           .crc = test::crc32_of(three_mib),
           .size = static_cast<std::uint32_t>(three_mib.size())},
          {.name = "second",
           .data = test::deflated(three_mib),
           .method = 8,
           .crc = test::crc32_of(three_mib),
           .size = 10}},
         {{"first", three_mib.size()}}},
    };
    for (const LyingCase& c : cases) {
        TempDir root;
        std::string archive = build_zip(c.entries);
        ASSERT_LT(archive.size(), MIB) << c.what;
        EXPECT_EQ(extraction_failure(archive, root.path()), "key bundle: more than 4 MiB unpacked")
            << c.what;
        std::map<std::string, std::size_t> left;
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            left[entry.path().filename().string()] = entry.file_size();
        }
        EXPECT_EQ(left, c.left) << c.what;
    }
}

// Catches a real encrypted archive (Info-ZIP's zip -P) being extracted.
TEST(ExtractArchive, RefusesAnArchiveEncryptedByZip) {
    TempDir work;
    spit(work / "ca.crt", "certificate");
    std::string command = "cd '" + work.path() + "' && zip -q -P secret bundle.zip ca.crt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string archive = slurp(work / "bundle.zip");
    TempDir root;
    EXPECT_THROW(extract_archive(archive, root.path()), ProtocolError);
    EXPECT_EQ(tree(root.path()), Tree{});
}

// Catches real deflated archives (as Info-ZIP writes them) not being read.
TEST(ExtractArchive, ReadsADeflatedBundle) {
    TempDir root;
    extract_archive(slurp(VELMO_API_FIXTURES "/alice.zip"), root.path());
    EXPECT_EQ(tree(root.path()),
              (Tree{{"ca.crt",
                     "file:-----BEGIN CERTIFICATE-----\ntest CA for alice\n-----END "
                     "CERTIFICATE-----\n"},
                    {"alice.crt",
                     "file:-----BEGIN CERTIFICATE-----\ncertificate of alice\n-----END "
                     "CERTIFICATE-----\n"},
                    {"alice.key",
                     "file:-----BEGIN PRIVATE KEY-----\nkey of alice\n-----END PRIVATE "
                     "KEY-----\n"}}));
}

// Catches a directory entry that replaces or breaks a file already there
// silently, and a file entry that replaces a directory.
TEST(ExtractArchive, FileAndDirectoryClashesAreWriteFailures) {
    {
        TempDir root;
        fs::create_directory(root / "ca.crt");
        EXPECT_THROW(extract_archive(build_zip({{.name = "ca.crt", .data = "x"}}), root.path()),
                     SystemError);
        EXPECT_EQ(tree(root.path()), (Tree{{"ca.crt", "dir"}}));
    }
    {
        TempDir root;
        spit(root / "keys", "file");
        EXPECT_THROW(extract_archive(build_zip({{.name = "keys/x", .data = "x"}}), root.path()),
                     SystemError);
        EXPECT_EQ(tree(root.path()), (Tree{{"keys", "file:file"}}));
    }
}

}  // namespace
}  // namespace velmo
