// download_keys against the service stub: the bundle is unpacked into the
// sandbox's /tmp, the very directory the client uses on Tails.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api/api.h"
#include "api/service_support.h"
#include "api/zip_builder.h"
#include "session/settings.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::Outcome;
using test::Tree;

const std::string REFUSAL =
    "[-] Could not communicate with server, wrong credentials or could not connect to server.\n";

const Tree ALICE_BUNDLE = {
    {"ca.crt", "file:-----BEGIN CERTIFICATE-----\ntest CA for alice\n-----END CERTIFICATE-----\n"},
    {"alice.crt",
     "file:-----BEGIN CERTIFICATE-----\ncertificate of alice\n-----END CERTIFICATE-----\n"},
    {"alice.key", "file:-----BEGIN PRIVATE KEY-----\nkey of alice\n-----END PRIVATE KEY-----\n"},
};

class DownloadKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        test::empty_directory("/tmp");
        outside_ = test::sandbox_dir() + "/outside";
        fs::remove_all(outside_);
        fs::create_directories(outside_);
    }

    /// The archive that the account "zipper" gets from getuserkeys.
    static void serve_bundle(const std::string& archive) {
        test::write_text(test::sandbox_dir() + "/bundle.zip", archive);
    }

    static Outcome download(const std::string& username, const std::string& password) {
        return test::run_captured([&] { download_keys(username, password); });
    }

    std::string outside_;
};

// Catches the bundle not landing in "/tmp/" whatever the working directory,
// or its files not holding exactly the archive's content.
TEST_F(DownloadKeys, UnpacksTheBundleIntoTmp) {
    ASSERT_EQ(chdir("/"), 0);
    Outcome outcome = download("alice", "secret");
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(test::tree("/tmp"), ALICE_BUNDLE);
    EXPECT_EQ(test::service_log().back()["path"],
              "/v1/" + std::string(API_KEY) +
                  "/query/getuserkeys/dapp/true/username/alice/password/secret.json");
}

// Catches entry names that climb out of "/tmp/" or start at "/".
TEST_F(DownloadKeys, TraversalNamesStayBelowTmp) {
    serve_bundle(build_zip({{.name = "../etc/x", .data = "one"},
                            {.name = "/abs/y", .data = "two"},
                            {.name = "keys/"},
                            {.name = "../../mnt/sandbox/outside/z", .data = "three"}}));
    Outcome outcome = download("zipper", "pw");
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(test::tree("/tmp"), (Tree{{"etc", "dir"},
                                        {"etc/x", "file:one"},
                                        {"abs", "dir"},
                                        {"abs/y", "file:two"},
                                        {"keys", "dir"},
                                        {"mnt", "dir"},
                                        {"mnt/sandbox", "dir"},
                                        {"mnt/sandbox/outside", "dir"},
                                        {"mnt/sandbox/outside/z", "file:three"}}));
    EXPECT_EQ(test::tree(outside_), Tree{});
    EXPECT_FALSE(fs::exists("/etc/x"));
}

// Catches planted links in /tmp being followed: a link standing at a file's
// name is replaced, a link standing at a directory's name stops the extraction,
// and nothing is written where either points.
TEST_F(DownloadKeys, PlantedLinksInTmpAreNotFollowed) {
    test::write_text(outside_ + "/bashrc", "user's own file");
    fs::create_symlink(outside_ + "/bashrc", "/tmp/ca.crt");
    fs::create_directory_symlink(outside_, "/tmp/etc");
    serve_bundle(
        build_zip({{.name = "ca.crt", .data = "new ca"}, {.name = "../etc/x", .data = "payload"}}));
    Outcome outcome = download("zipper", "pw");
    EXPECT_EQ(outcome.kind, "SystemError");
    EXPECT_EQ(test::tree("/tmp"), (Tree{{"ca.crt", "file:new ca"}, {"etc", "link:" + outside_}}));
    EXPECT_EQ(test::tree(outside_), (Tree{{"bashrc", "file:user's own file"}}));
}

// Catches links that another user planted in the shared /tmp being written
// through when the client runs as amnesia, as on Tails.
TEST_F(DownloadKeys, LinksOfAnotherUserStopTheExtraction) {
    test::write_text(outside_ + "/bashrc", "user's own file");
    fs::create_symlink(outside_ + "/bashrc", "/tmp/ca.crt");
    ASSERT_EQ(lchown("/tmp/ca.crt", 990, 990), 0);
    std::string result = test::as_amnesia([] {
        download_keys("alice", "secret");
        return std::string("extracted");
    });
    EXPECT_EQ(result.rfind("SystemError: ", 0), 0u) << result;
    EXPECT_EQ(test::tree("/tmp"), (Tree{{"ca.crt", "link:" + outside_ + "/bashrc"}}));
    EXPECT_EQ(test::tree(outside_), (Tree{{"bashrc", "file:user's own file"}}));
}

// Catches key files or their directories in the shared /tmp that other local
// users can read or list because they took the umask's modes, even under the
// most open umask, or under one that would lock the user out of a new
// directory (amnesia, unlike root, could not write below a 0000 directory).
TEST_F(DownloadKeys, KeyFilesAreReadableByTheUserAlone) {
    serve_bundle(build_zip({{.name = "ca.crt", .data = "ca"},
                            {.name = "keys/zipper.key", .data = "key"},
                            {.name = "keys/zipper.crt", .data = "crt"}}));
    for (mode_t mask : {0000, 0777}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        test::empty_directory("/tmp");
        ASSERT_EQ(chmod("/tmp", 01777), 0);
        std::string result = test::as_amnesia([mask] {
            umask(mask);
            download_keys("zipper", "pw");
            return std::string("extracted");
        });
        EXPECT_EQ(result, "extracted");
        const std::pair<const char*, mode_t> expected[] = {{"/tmp/ca.crt", 0100600},
                                                           {"/tmp/keys", 040700},
                                                           {"/tmp/keys/zipper.key", 0100600},
                                                           {"/tmp/keys/zipper.crt", 0100600}};
        for (const auto& [path, mode] : expected) {
            struct stat info;
            ASSERT_EQ(lstat(path, &info), 0) << path;
            EXPECT_EQ(info.st_mode & 0177777, mode) << path;
            EXPECT_EQ(info.st_uid, 1000u) << path;
        }
    }
}

// Catches a key file from an earlier Connect being kept or appended to.
TEST_F(DownloadKeys, ReplacesFilesOfAnEarlierConnect) {
    test::write_text("/tmp/ca.crt", "a much longer certificate left by the last Connect\n");
    test::write_text("/tmp/alice.key", "old key");
    Outcome outcome = download("alice", "secret");
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(test::tree("/tmp"), ALICE_BUNDLE);
}

// Catches names decoded by guessing instead of by the language-encoding flag.
TEST_F(DownloadKeys, DecodesNamesByTheirFlag) {
    serve_bundle(
        build_zip({{.name = "caf\xC3\xA9.crt", .data = "utf8", .flags = test::ZIP_UTF8_NAME},
                   {.name = "caf\x82.key", .data = "cp437"}}));
    Outcome outcome = download("zipper", "pw");
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(test::tree("/tmp"), (Tree{{"café.crt", "file:utf8"}, {"café.key", "file:cp437"}}));
}

// Catches an empty archive taken for an error.
TEST_F(DownloadKeys, EmptyArchiveWritesNothing) {
    serve_bundle(build_zip({}));
    Outcome outcome = download("zipper", "pw");
    EXPECT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(test::tree("/tmp"), Tree{});
}

// Catches damaged or encrypted bundles being unpacked (even in part).
TEST_F(DownloadKeys, RefusesDamagedAndEncryptedBundles) {
    std::string work = test::sandbox_dir() + "/encrypted";
    fs::remove_all(work);
    fs::create_directories(work);
    test::write_text(work + "/ca.crt", "certificate");
    std::string command = "cd '" + work + "' && zip -q -P secret bundle.zip ca.crt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::pair<const char*, std::string> bundles[] = {
        {"wrong checksum", build_zip({{.name = "ca.crt", .data = "certificate", .crc = 7}})},
        {"encrypted by zip -P", test::read_text(work + "/bundle.zip")},
        {"unsupported method", build_zip({{.name = "ca.crt", .data = "x", .method = 97}})},
        {"cut off", build_zip({{.name = "ca.crt", .data = "certificate"}}).substr(0, 50)},
    };
    for (const auto& [what, archive] : bundles) {
        test::empty_directory("/tmp");
        serve_bundle(archive);
        Outcome outcome = download("zipper", "pw");
        EXPECT_EQ(outcome.kind, "ProtocolError") << what;
        EXPECT_EQ(outcome.output, "") << what;
        EXPECT_EQ(test::tree("/tmp"), Tree{}) << what;
    }
}

// Catches a bundle that fills /tmp (memory on Tails): one with too many
// entries is refused before anything is written, and one whose headers claim
// a few bytes but that inflates to more than 4 MiB is stopped while being
// written, leaving only the entries completed before it and no part of a file.
TEST_F(DownloadKeys, OversizedBundlesAreRefused) {
    const std::string zeros(5 << 20, '\0');
    std::vector<test::ZipEntry> many;
    for (int i = 0; i < 65; ++i) {
        many.push_back({.name = "f" + std::to_string(i), .data = "x"});
    }
    const std::pair<std::string, std::pair<std::string, Tree>> bundles[] = {
        {build_zip(many), {"key bundle: more than 64 entries", Tree{}}},
        {build_zip({{.name = "ca.crt", .data = "ca"},
                    {.name = "zipper.key",
                     .data = test::deflated(zeros),
                     .method = 8,
                     .crc = test::crc32_of(zeros),
                     .size = 100},
                    {.name = "zipper.crt", .data = "crt"}}),
         {"key bundle: more than 4 MiB unpacked", Tree{{"ca.crt", "file:ca"}}}},
    };
    for (const auto& [archive, expected] : bundles) {
        test::empty_directory("/tmp");
        serve_bundle(archive);
        Outcome outcome = download("zipper", "pw");
        EXPECT_EQ(outcome.kind, "ProtocolError");
        EXPECT_EQ(outcome.what, expected.first);
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(test::tree("/tmp"), expected.second);
    }
}

struct AnswerCase {
    const char* account;
    std::string output;
};

// Catches a refused call or an answer that is no archive (HTML, empty, a JSON
// envelope) passing as an empty bundle.
TEST_F(DownloadKeys, AnswersThatAreNoArchiveAreErrors) {
    const AnswerCase cases[] = {
        {"keys-refused", REFUSAL},
        {"keys-html", ""},
        {"keys-empty", ""},
        {"keys-envelope", ""},
    };
    for (const AnswerCase& c : cases) {
        Outcome outcome = download(c.account, "pw");
        EXPECT_EQ(outcome.kind, "ProtocolError") << c.account;
        EXPECT_EQ(outcome.output, c.output) << c.account;
        EXPECT_EQ(test::tree("/tmp"), Tree{}) << c.account;
        test::expect_no_secret(outcome.what, "pw");
    }
}

}  // namespace
}  // namespace velmo
