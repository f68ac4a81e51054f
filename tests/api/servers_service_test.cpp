// get_servers and get_server against the service stub, with the user's
// answers on standard input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/api.h"
#include "api/service_support.h"
#include "session/settings.h"

namespace velmo {
namespace {

using test::Outcome;

const std::string GETTING = "\n[*] Getting servers...\n\n";
const std::string PROMPT = "\n>> ";
const std::string UNKNOWN =
    "\n[-] Unknown option, please enter a number that corresponts to one of the options above.\n";
const std::string REFUSAL =
    "[-] Could not communicate with server, wrong credentials or could not connect to server.\n";
const std::string ALICE_LIST = "1. Zulu\n2. alpha\n3. Mike\n";

class GetServer : public ::testing::Test {
  protected:
    void SetUp() override {
        test::empty_directory("/tmp");
        ASSERT_EQ(chdir("/"), 0);
    }

    static Outcome choose(const std::string& username, const std::string& password,
                          const std::string& answers, ServerRecord& chosen) {
        return test::run_captured([&] { chosen = get_server(username, password); }, answers);
    }
};

// Catches the list losing the service's order or its top-level members being
// mixed into it.
TEST(GetServers, ReturnsTheDataObjectInTheServiceOrder) {
    Json servers;
    Outcome outcome = test::run_captured([&] { servers = get_servers("alice", "secret"); });
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(servers.dump(),
              R"({"Zulu":{"address":"198.51.100.26","port":"1194","proto":"udp"},)"
              R"("status":"1",)"
              R"("alpha":{"address":"vpn-a.example.net","port":"443","proto":"tcp",)"
              R"("name":"sent by the service","weight":3,)"
              R"("tags":{"country":"IS","features":["p2p","ipv6"]}},)"
              R"("Mike":{"address":"2001:db8::13","port":"1195","proto":"udp"}})");
    EXPECT_EQ(
        test::service_log().back()["path"],
        "/v1/" + std::string(API_KEY) + "/query/serversdetail/username/alice/password/secret.json");
}

struct ChoiceCase {
    const char* answers;
    std::string output;
    const char* record;
};

// Catches a wrong numbering (status counted, order changed), the wrong entry
// returned for a number, `name` not set to the list name, and extra members lost.
TEST_F(GetServer, NumbersTheListAndReturnsTheChosenRecord) {
    const ChoiceCase cases[] = {
        {"3\n", GETTING + ALICE_LIST + PROMPT,
         R"({"address":"2001:db8::13","port":"1195","proto":"udp","name":"Mike"})"},
        {"1\n", GETTING + ALICE_LIST + PROMPT,
         R"({"address":"198.51.100.26","port":"1194","proto":"udp","name":"Zulu"})"},
        {"4\n0\n2\n", GETTING + ALICE_LIST + PROMPT + UNKNOWN + PROMPT + UNKNOWN + PROMPT,
         R"({"address":"vpn-a.example.net","port":"443","proto":"tcp","name":"alpha",)"
         R"("weight":3,"tags":{"country":"IS","features":["p2p","ipv6"]}})"},
    };
    for (const ChoiceCase& c : cases) {
        test::empty_directory("/tmp");
        ServerRecord chosen;
        std::size_t before = test::service_log().size();
        Outcome outcome = choose("alice", "secret", c.answers, chosen);
        ASSERT_FALSE(outcome.failed()) << c.answers << ": " << outcome.what;
        EXPECT_EQ(outcome.output, c.output) << c.answers;
        EXPECT_EQ(chosen.dump(), c.record) << c.answers;
        // Every call downloads the bundle anew, then the list, into /tmp/.
        std::vector<Json> log = test::service_log();
        ASSERT_EQ(log.size(), before + 2);
        EXPECT_NE(log[before]["path"].get<std::string>().find("/query/getuserkeys/"),
                  std::string::npos);
        EXPECT_NE(log[before + 1]["path"].get<std::string>().find("/query/serversdetail/"),
                  std::string::npos);
        EXPECT_EQ(test::tree("/tmp").size(), 3u);
        EXPECT_EQ(std::filesystem::current_path(), "/tmp");
    }
}

// Catches a list without servers leading to a prompt that no answer can
// satisfy, instead of a clear failure.
TEST_F(GetServer, EmptyListIsAnError) {
    ServerRecord chosen;
    Outcome outcome = choose("no-servers", "pw", "1\n", chosen);
    EXPECT_EQ(outcome.kind, "ProtocolError");
    EXPECT_EQ(outcome.what, "serversdetail: the service listed no server");
    EXPECT_EQ(outcome.output, GETTING);
}

// Catches a chosen entry that is no object being returned as a server record.
TEST_F(GetServer, ChosenEntryThatIsNoObjectIsAnError) {
    ServerRecord chosen;
    Outcome outcome = choose("not-an-object", "pw", "2\n", chosen);
    EXPECT_EQ(outcome.kind, "ProtocolError");
    EXPECT_EQ(outcome.output, GETTING + "1. Alpha\n2. notice\n" + PROMPT);
}

const std::string PAINTER_LIST =
    "1. \\x1b[2J\\x1b[HClear\n"
    "2. Title\\x1b]0;owned\\x07\n"
    "3. \\x1b[8mHidden\\x1b[0m\n"
    "4. Cursor\\u009b2A\\x0d\n"
    "5. Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x9a\x80\n"
    "6. \\x1b]0;owned\\x07Notice\n";

// Catches server names that reach the terminal with their control sequences
// (clearing the screen, setting the title, hiding text, moving the cursor), and
// a chosen record whose name is the escaped form instead of the name as sent.
TEST_F(GetServer, NamesAreShownWithControlsMadeVisible) {
    ServerRecord chosen;
    Outcome outcome = choose("painter", "pw", "4\n", chosen);
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(outcome.output, GETTING + PAINTER_LIST + PROMPT);
    EXPECT_EQ(chosen["name"],
              "Cursor\xc2\x9b"
              "2A\r");
    EXPECT_EQ(chosen["address"], "198.51.100.4");
}

struct FailureCase {
    const char* account;
    std::string output;
    std::size_t unpacked;
};

// Catches failures of either call being swallowed, the list being fetched
// after a failed download, and keys being removed after a failed list.
TEST_F(GetServer, FailuresOfEitherCallEndTheChoice) {
    const FailureCase cases[] = {
        {"keys-refused", GETTING + REFUSAL, 0},
        {"keys-html", GETTING, 0},
        {"servers-refused", GETTING + REFUSAL, 3},
        {"servers-html", GETTING, 3},
    };
    for (const FailureCase& c : cases) {
        test::empty_directory("/tmp");
        std::size_t before = test::service_log().size();
        ServerRecord chosen;
        Outcome outcome = choose(c.account, "pw", "1\n", chosen);
        EXPECT_EQ(outcome.kind, "ProtocolError") << c.account;
        EXPECT_EQ(outcome.output, c.output) << c.account;
        EXPECT_EQ(test::tree("/tmp").size(), c.unpacked) << c.account;
        EXPECT_EQ(test::service_log().size() - before, c.unpacked ? 2u : 1u) << c.account;
        test::expect_no_secret(outcome.what, "pw");
    }
}

// Catches the end of input at the list prompt not ending the choice.
TEST_F(GetServer, EndOfInputAtThePromptIsAFailure) {
    ServerRecord chosen;
    Outcome outcome = choose("alice", "secret", "", chosen);
    EXPECT_EQ(outcome.kind, "InputEnded");
    EXPECT_EQ(outcome.output, GETTING + ALICE_LIST + PROMPT);
}

}  // namespace
}  // namespace velmo
