#include "api/transport.h"

#include <gtest/gtest.h>

#include "api/api.h"
#include "platform/errors.h"

namespace velmo {
namespace {

struct EncodingCase {
    const char* text;
    const char* encoded;
};

// Catches characters that would split or end the path segment (or change its
// meaning) reaching the URL unencoded, and non-ASCII sent as anything but UTF-8 bytes.
TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    const EncodingCase cases[] = {
        {"", ""},
        {"alice", "alice"},
        {"Alice-B_c.d~9", "Alice-B_c.d~9"},
        {"a/b", "a%2Fb"},
        {"a?b#c", "a%3Fb%23c"},
        {"100%", "100%25"},
        {"%2F", "%252F"},
        {"two words", "two%20words"},
        {"plus+sign", "plus%2Bsign"},
        {"\"'`", "%22%27%60"},
        {"..", ".."},
        {"a\\b", "a%5Cb"},
        {"semi;colon&amp=eq", "semi%3Bcolon%26amp%3Deq"},
        {"é", "%C3%A9"},
        {"€", "%E2%82%AC"},
        {"😀", "%F0%9F%98%80"},
        {"\t\r\n", "%09%0D%0A"},
        {"\x7f\xff", "%7F%FF"},
    };
    for (const EncodingCase& c : cases) {
        EXPECT_EQ(percent_encode(c.text), c.encoded) << "text \"" << c.text << "\"";
    }
    EXPECT_EQ(percent_encode(std::string_view("a\0b", 3)), "a%00b");
}

// Catches a query whose literal parts or order differ from the service's
// contract, or values that are not encoded as one segment each.
TEST(CredentialsQuery, JoinsPrefixAndEncodedValues) {
    EXPECT_EQ(credentials_query("checksession/username/", "Alice", "p/w#1"),
              "checksession/username/Alice/password/p%2Fw%231.json");
    EXPECT_EQ(credentials_query("getuserkeys/dapp/true/username/", "a b", ""),
              "getuserkeys/dapp/true/username/a%20b/password/.json");
    EXPECT_EQ(credentials_query("serversdetail/username/", "", "x.json"),
              "serversdetail/username//password/x.json.json");
}

struct EnvelopeCase {
    const char* body;
    Envelope expected;
};

// Catches a refusal taken for acceptance (or the reverse) through loose
// comparison, and JSON or non-JSON bodies judged by the wrong rule.
TEST(JudgeEnvelope, AcceptsOnlyTheExactTextOne) {
    const EnvelopeCase cases[] = {
        {R"({"data":{"status":"1"}})", Envelope::accepted},
        {R"({"data":{"cookie_id":"x","status":"1"},"other":3})", Envelope::accepted},
        {"\xEF\xBB\xBF{\"data\":{\"status\":\"1\"}}", Envelope::accepted},
        {" \n{\"data\":{\"status\":\"1\"}}\n", Envelope::accepted},
        {R"({"data":{"status":1}})", Envelope::refused},
        {R"({"data":{"status":" 1"}})", Envelope::refused},
        {R"({"data":{"status":"1 "}})", Envelope::refused},
        {R"({"data":{"status":"01"}})", Envelope::refused},
        {R"({"data":{"status":"0"}})", Envelope::refused},
        {R"({"data":{"status":true}})", Envelope::refused},
        {R"({"data":{"status":null}})", Envelope::refused},
        {R"({"data":{"status":["1"]}})", Envelope::refused},
        {R"({"data":{"status":{"1":"1"}}})", Envelope::refused},
        {R"({"data":{"status":1.0}})", Envelope::refused},
        {R"({"data":{"status":"１"}})", Envelope::refused},
        {"", Envelope::not_json},
        {"<html><body>Not found</body></html>", Envelope::not_json},
        {R"({"data":{"status":"1"}} trailing)", Envelope::not_json},
        {R"({"data":{"status":"1")", Envelope::not_json},
        {"{\"data\":{\"status\":\"\xff\"}}", Envelope::not_json},
        {"PK\x05\x06", Envelope::not_json},
    };
    for (const EnvelopeCase& c : cases) {
        EXPECT_EQ(judge_envelope(c.body), c.expected) << "body " << c.body;
    }
}

// Catches JSON without the envelope's shape being handed on as a body or a refusal.
TEST(JudgeEnvelope, JsonWithoutTheEnvelopeShapeIsAnError) {
    const char* bodies[] = {
        R"([{"data":{"status":"1"}}])",
        "1",
        R"("1")",
        "null",
        R"({})",
        R"({"status":"1"})",
        R"({"Data":{"status":"1"}})",
        R"({"data":"1"})",
        R"({"data":[{"status":"1"}]})",
        R"({"data":null})",
        R"({"data":{}})",
        R"({"data":{"Status":"1"}})",
    };
    for (const char* body : bodies) {
        EXPECT_THROW(judge_envelope(body), ProtocolError) << "body " << body;
    }
}

// Catches a parse failure whose description quotes the body (which may hold
// anything the service sent) or that is not a ProtocolError.
TEST(ParseJsonBody, NonJsonIsAProtocolErrorNamingOnlyTheOperation) {
    try {
        parse_json_body("<html>secret-page</html>", "checksession");
        FAIL() << "no failure";
    } catch (const ProtocolError& failure) {
        EXPECT_STREQ(failure.what(), "checksession: the answer is not JSON");
    }
    EXPECT_EQ(parse_json_body(R"({"b":1,"a":2})", "x").begin().key(), "b");
}

// Catches "status" numbered as a server, or the service's order not kept.
TEST(ServerNames, ListsMembersInOrderWithoutStatus) {
    Json servers = Json::parse(R"({"Zulu":{},"status":"1","alpha":{},"Mike":"x","10":{}})");
    EXPECT_EQ(server_names(servers), (std::vector<std::string>{"Zulu", "alpha", "Mike", "10"}));
    EXPECT_TRUE(server_names(Json::parse(R"({"status":"1"})")).empty());
    EXPECT_THROW(server_names(Json::parse("[1]")), ProtocolError);
}

}  // namespace
}  // namespace velmo
