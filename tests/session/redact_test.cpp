#include <gtest/gtest.h>

#include <string>

#include "session/session_internal.h"
#include "session/settings.h"

namespace velmo {
namespace {

// Catches a password, its URL form or the API key reaching the debug report of a failure.
TEST(Redact, HidesEverySecretOfTheSession) {
    const std::string key(API_KEY);
    EXPECT_EQ(redact("login p@ss w0rd failed", "p@ss w0rd"), "login [hidden] failed");
    EXPECT_EQ(redact("GET /u/alice/password/p%40ss%20w0rd.json", "p@ss w0rd"),
              "GET /u/alice/password/[hidden].json");
    EXPECT_EQ(redact("https://api.velmo.test/v1/" + key + "/query", "x"),
              "https://api.velmo.test/v1/[hidden]/query");
    EXPECT_EQ(redact("twice: pw pw", "pw"), "twice: [hidden] [hidden]");
}

// Catches an empty password (no login yet) mangling the description.
TEST(Redact, LeavesTextWithoutSecretsAlone) {
    EXPECT_EQ(redact("read standard input: end of file", ""), "read standard input: end of file");
    EXPECT_EQ(redact("open /tmp/ferm.conf: Permission denied", "hunter2"),
              "open /tmp/ferm.conf: Permission denied");
}

}  // namespace
}  // namespace velmo
