// send_to_api and get_token against the service stub, through microsocks.

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "api/api.h"
#include "api/service_support.h"
#include "api/transport_internal.h"
#include "platform/errors.h"
#include "session/settings.h"

namespace velmo {
namespace {

using test::Outcome;
using test::run_captured;

const std::string REFUSAL =
    "[-] Could not communicate with server, wrong credentials or could not connect to server.\n";
const std::string AUTHENTICATING = "\n[*] Authenticating, please wait... \n";
const std::string AUTHENTICATED = "[+] Authentication successful.\n";

std::string checksession(const std::string& username, const std::string& password) {
    return credentials_query("checksession/username/", username, password);
}

/// send_to_api on `query`: its outcome, and the body unless it was refused.
Outcome call_api(const std::string& query, std::optional<std::string>& body) {
    body.reset();
    return run_captured([&] { body = send_to_api(query); });
}

Outcome call_get_token(const std::string& username, const std::string& password,
                       std::optional<Json>& token) {
    token.reset();
    return run_captured([&] { token = get_token(username, password); });
}

// Catches a premise that does not hold: if this program could resolve the
// service's name itself, the other tests could not tell a proxied request
// from a direct one.
TEST(ServiceSetup, OnlyTheProxyCanResolveTheServiceName) {
    addrinfo* found = nullptr;
    int result = getaddrinfo("api.velmo.test", "443", nullptr, &found);
    if (result == 0) {
        freeaddrinfo(found);
    }
    EXPECT_NE(result, 0);
}

// Catches a request whose path, proxy use or User-Agent differ from the
// service's contract, and compression not being offered.
TEST(SendToApi, SendsTheContractRequestThroughTheProxy) {
    std::size_t before_log = test::service_log().size();
    std::size_t before_proxy = test::proxy_connections("api.velmo.test:443");
    std::optional<std::string> body;
    Outcome outcome = call_api(checksession("alice", "secret"), body);
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(body, R"({"data": {"status": "1", "cookie_id": "c00k1e-alice"}})");
    std::vector<Json> log = test::service_log();
    ASSERT_EQ(log.size(), before_log + 1);
    const Json& request = log.back();
    EXPECT_EQ(request["path"], "/v1/" + std::string(API_KEY) +
                                   "/query/checksession/username/alice/password/secret.json");
    EXPECT_EQ(request["host"], "api.velmo.test");
    EXPECT_EQ(request["user_agent"], std::string(HEADERS[0].second));
    ASSERT_TRUE(request["accept_encoding"].is_string());
    EXPECT_NE(request["accept_encoding"].get<std::string>().find("gzip"), std::string::npos);
    EXPECT_EQ(test::proxy_connections("api.velmo.test:443"), before_proxy + 1);
}

struct BodyCase {
    const char* account;
    const char* body;
};

// Catches the HTTP status code being judged, a non-JSON or empty body being
// taken for a refusal or an error, and a compressed body handed on compressed.
TEST(SendToApi, HandsBackBodiesUnchanged) {
    const BodyCase cases[] = {
        {"accepted-500", R"({"data": {"status": "1", "cookie_id": "from-500"}})"},
        {"html-404", "<html><head><title>404</title></head><body>Not found</body></html>\n"},
        {"empty-body", ""},
        {"gzip", R"({"data": {"status": "1", "cookie_id": "unzipped"}})"},
    };
    for (const BodyCase& c : cases) {
        std::optional<std::string> body;
        Outcome outcome = call_api(checksession(c.account, "pw"), body);
        EXPECT_FALSE(outcome.failed()) << c.account << ": " << outcome.what;
        EXPECT_EQ(outcome.output, "") << c.account;
        EXPECT_EQ(body, std::optional<std::string>(c.body)) << c.account;
    }
}

// Catches a ZIP body being altered (text handling, a stray conversion) on its way.
TEST(SendToApi, HandsBackAnArchiveByteForByte) {
    std::optional<std::string> body;
    Outcome outcome =
        call_api(credentials_query("getuserkeys/dapp/true/username/", "alice", "secret"), body);
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(body, test::read_text(std::string(std::getenv("VELMO_SOURCE_DIR")) +
                                    "/tests/api/fixtures/alice.zip"));
}

struct OversizedCase {
    const char* prefix;
    const char* account;
    const char* description;
};

// Catches an answer that may fill memory (/tmp included, on Tails) because its
// size is judged by what it announces, or only after it has all arrived: over
// 1 MiB of body, after any compression is undone, is a failure that names the
// operation, whether the answer announces no length, a compressed one, or an
// honest one.
TEST(SendToApi, AnswersOverOneMiBAreFailures) {
    const OversizedCase cases[] = {
        {"checksession/username/", "oversized-unannounced",
         "checksession: the answer is larger than 1 MiB"},
        {"getuserkeys/dapp/true/username/", "oversized-unannounced",
         "getuserkeys: the answer is larger than 1 MiB"},
        {"serversdetail/username/", "oversized-unannounced",
         "serversdetail: the answer is larger than 1 MiB"},
        {"checksession/username/", "oversized-gzip",
         "checksession: the answer is larger than 1 MiB"},
        {"getuserkeys/dapp/true/username/", "oversized-gzip",
         "getuserkeys: the answer is larger than 1 MiB"},
        {"serversdetail/username/", "oversized-gzip",
         "serversdetail: the answer is larger than 1 MiB"},
        {"checksession/username/", "oversized-announced",
         "checksession: the answer is larger than 1 MiB"},
    };
    for (const OversizedCase& c : cases) {
        std::optional<std::string> body;
        Outcome outcome = call_api(credentials_query(c.prefix, c.account, "pw"), body);
        EXPECT_EQ(outcome.kind, "ProtocolError") << c.prefix << c.account;
        EXPECT_EQ(outcome.what, c.description) << c.prefix << c.account;
        EXPECT_EQ(outcome.output, "") << c.prefix << c.account;
    }
}

// Catches a limit that is too tight: an answer of exactly 1 MiB, plain without
// a length or compressed, is handed back whole.
TEST(SendToApi, AnswersOfOneMiBAreHandedBack) {
    const std::pair<const char*, std::string> cases[] = {
        {"checksession/username/", std::string(1 << 20, 'x')},
        {"serversdetail/username/", std::string(1 << 20, '0')},
    };
    for (const auto& [prefix, expected] : cases) {
        std::optional<std::string> body;
        Outcome outcome = call_api(credentials_query(prefix, "largest-answers", "pw"), body);
        EXPECT_FALSE(outcome.failed()) << prefix << outcome.what;
        EXPECT_TRUE(body == expected) << prefix << (body ? body->size() : 0);
    }
}

/// How many TCP sockets this process holds open (libcurl's own socket pair
/// for waking up does not count).
std::size_t open_tcp_sockets() {
    std::set<std::string> tcp_inodes;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::istringstream lines(test::read_text(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            tcp_inodes.insert(field);
        }
    }
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0 &&
            tcp_inodes.count(target.substr(8, target.size() - 9)) > 0) {
            ++count;
        }
    }
    return count;
}

// Catches requests that share more than the CA store through the process's
// one HTTP client handle: each must reach the service on a connection of its
// own (a new proxy connection, a peer port of its own) with a full TLS
// handshake, resuming no session of an earlier request, and no connection may
// stay open after its request.
TEST(SendToApi, EveryRequestHasAConnectionAndHandshakeOfItsOwn) {
    std::size_t before_log = test::service_log().size();
    std::size_t before_proxy = test::proxy_connections("api.velmo.test:443");
    std::size_t before_sockets = open_tcp_sockets();
    const char* prefixes[] = {"checksession/username/", "getuserkeys/dapp/true/username/",
                              "serversdetail/username/", "checksession/username/"};
    for (const char* prefix : prefixes) {
        std::optional<std::string> body;
        Outcome outcome = call_api(credentials_query(prefix, "alice", "secret"), body);
        ASSERT_FALSE(outcome.failed()) << prefix << outcome.what;
        EXPECT_EQ(open_tcp_sockets(), before_sockets) << prefix;
    }
    std::vector<Json> log = test::service_log();
    ASSERT_EQ(log.size(), before_log + 4);
    std::set<int> ports;
    for (std::size_t i = before_log; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["tls_resumed"], false) << log[i]["path"];
        ports.insert(log[i]["peer_port"].get<int>());
    }
    EXPECT_EQ(ports.size(), 4u);
    EXPECT_EQ(test::proxy_connections("api.velmo.test:443"), before_proxy + 4);
}

// Catches a status that is not exactly the text "1" being accepted.
TEST(SendToApi, RefusesEveryStatusButTheTextOne) {
    const char* accounts[] = {"status-number", "status-space", "status-zero-one", "status-trailing",
                              "status-true",   "status-null",  "status-list"};
    for (const char* account : accounts) {
        std::optional<std::string> body = "not called";
        Outcome outcome = call_api(checksession(account, "pw"), body);
        EXPECT_FALSE(outcome.failed()) << account << ": " << outcome.what;
        EXPECT_EQ(outcome.output, REFUSAL) << account;
        EXPECT_EQ(body, std::nullopt) << account;
    }
}

// Catches JSON without the envelope's shape handed on as a body or as a
// refusal, or announced on the console.
TEST(SendToApi, JsonWithoutEnvelopeIsAnError) {
    const char* accounts[] = {"array", "number", "no-data", "data-not-object",
                              "data-without-status"};
    for (const char* account : accounts) {
        std::optional<std::string> body;
        Outcome outcome = call_api(checksession(account, "pw"), body);
        EXPECT_EQ(outcome.kind, "ProtocolError") << account;
        EXPECT_EQ(outcome.output, "") << account;
        test::expect_no_secret(outcome.what, "pw");
    }
}

// Catches a password or user name that is not sent as one percent-encoded
// path segment each, so that "/", "?", "#" or "%" would change the request.
TEST(GetToken, EncodesCredentialsAsPathSegments) {
    std::optional<Json> token;
    const std::string password = "p/ss?#% \"'é€\\x";
    Outcome outcome = call_get_token("Bob", password, token);
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(outcome.output, AUTHENTICATING + AUTHENTICATED);
    EXPECT_EQ(token, Json("c00k1e-bob"));
    EXPECT_EQ(test::service_log().back()["path"],
              "/v1/" + std::string(API_KEY) +
                  "/query/checksession/username/Bob/password/"
                  "p%2Fss%3F%23%25%20%22%27%C3%A9%E2%82%AC%5Cx.json");
}

struct LoginCase {
    const char* username;
    const char* password;
    std::string output;
    std::optional<Json> token;
};

// Catches the wrong console lines around a login, a refusal that is not the
// refusal result, and a token other than data.cookie_id as the JSON reader gives it.
TEST(GetToken, AcceptedAndRefusedLogins) {
    const LoginCase cases[] = {
        {"alice", "secret", AUTHENTICATING + AUTHENTICATED, Json("c00k1e-alice")},
        {"alice", "Secret", AUTHENTICATING + REFUSAL, std::nullopt},
        {"Alice", "secret", AUTHENTICATING + REFUSAL, std::nullopt},
        {"nobody", "", AUTHENTICATING + REFUSAL, std::nullopt},
        {"status-number", "x", AUTHENTICATING + REFUSAL, std::nullopt},
        {"status-zero-one", "x", AUTHENTICATING + REFUSAL, std::nullopt},
        {"accepted-500", "x", AUTHENTICATING + AUTHENTICATED, Json("from-500")},
        {"numeric-cookie", "x", AUTHENTICATING + AUTHENTICATED, Json(42)},
        {"gzip", "x", AUTHENTICATING + AUTHENTICATED, Json("unzipped")},
    };
    for (const LoginCase& c : cases) {
        std::optional<Json> token;
        Outcome outcome = call_get_token(c.username, c.password, token);
        EXPECT_FALSE(outcome.failed()) << c.username << ": " << outcome.what;
        EXPECT_EQ(outcome.output, c.output) << c.username;
        EXPECT_EQ(token, c.token) << c.username;
    }
}

struct FailedLoginCase {
    const char* account;
    std::string output;
};

// Catches an accepted answer without a usable token passing as a login, and
// the success line not coming before the failure (or at all).
TEST(GetToken, AcceptedAnswerWithoutTokenFailsAfterTheSuccessLine) {
    const FailedLoginCase cases[] = {
        {"no-cookie", AUTHENTICATING + AUTHENTICATED},
        {"html-404", AUTHENTICATING + AUTHENTICATED},
        {"empty-body", AUTHENTICATING + AUTHENTICATED},
        {"array", AUTHENTICATING},
        {"data-without-status", AUTHENTICATING},
    };
    for (const FailedLoginCase& c : cases) {
        std::optional<Json> token;
        Outcome outcome = call_get_token(c.account, "pw", token);
        EXPECT_EQ(outcome.kind, "ProtocolError") << c.account;
        EXPECT_EQ(outcome.output, c.output) << c.account;
        test::expect_no_secret(outcome.what, "pw");
    }
}

/// Sets an environment variable for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Catches proxy settings from the environment taking effect: any of them could
// make the client connect directly (past Tor) or through another proxy.
TEST(SendToApi, EnvironmentCannotChangeTheProxy) {
    const std::pair<const char*, const char*> variables[] = {
        {"NO_PROXY", "*"},
        {"no_proxy", "*"},
        {"NO_PROXY", "api.velmo.test,127.0.0.1,localhost"},
        {"ALL_PROXY", "socks5h://127.0.0.1:1"},
        {"all_proxy", "http://127.0.0.1:1"},
        {"https_proxy", "http://127.0.0.1:1"},
        {"HTTPS_PROXY", "socks5://127.0.0.1:1"},
        {"http_proxy", "http://127.0.0.1:1"},
    };
    for (const auto& [name, value] : variables) {
        ScopedVariable variable(name, value);
        std::size_t before = test::proxy_connections("api.velmo.test:443");
        std::optional<Json> token;
        Outcome outcome = call_get_token("alice", "secret", token);
        EXPECT_FALSE(outcome.failed()) << name << ": " << outcome.what;
        EXPECT_EQ(token, Json("c00k1e-alice")) << name;
        EXPECT_EQ(test::proxy_connections("api.velmo.test:443"), before + 1) << name;
    }
    ScopedVariable no_proxy("NO_PROXY", "*");
    ScopedVariable no_proxy_lower("no_proxy", "*");
    ScopedVariable all_proxy("ALL_PROXY", "socks5h://127.0.0.1:1");
    ScopedVariable https_proxy("https_proxy", "http://127.0.0.1:1");
    std::optional<Json> token;
    Outcome outcome = call_get_token("alice", "secret", token);
    EXPECT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(token, Json("c00k1e-alice"));
}

// Catches redirects not being followed, or a redirect to plain HTTP leaving the
// proxy (this program cannot resolve the name, so only the proxy can reach it).
TEST(SendToApi, FollowsARedirectToHttpThroughTheProxy) {
    std::size_t before_log = test::service_log().size();
    std::size_t before_proxy = test::proxy_connections("api.velmo.test:80");
    std::optional<Json> token;
    Outcome outcome = call_get_token("redirected", "pw", token);
    ASSERT_FALSE(outcome.failed()) << outcome.what;
    EXPECT_EQ(token, Json("after-redirect"));
    std::vector<Json> log = test::service_log();
    ASSERT_EQ(log.size(), before_log + 2);
    std::string path =
        "/v1/" + std::string(API_KEY) + "/query/checksession/username/redirected/password/pw.json";
    EXPECT_EQ(log[before_log]["path"], path);
    EXPECT_EQ(log[before_log + 1]["path"], "/redirected" + path);
    EXPECT_EQ(log[before_log + 1]["user_agent"], std::string(HEADERS[0].second));
    EXPECT_EQ(test::proxy_connections("api.velmo.test:80"), before_proxy + 1);
}

// Catches redirects followed for ever, or to schemes other than http and https
// (a file:// redirect would hand a local file to the client as the answer).
TEST(SendToApi, RedirectLoopsAndOtherSchemesAreTransportFailures) {
    const char* accounts[] = {"redirect-loop", "redirect-ftp", "redirect-file"};
    for (const char* account : accounts) {
        std::size_t before = test::service_log().size();
        std::optional<std::string> body;
        Outcome outcome = call_api(checksession(account, "pw"), body);
        EXPECT_EQ(outcome.kind, "TransportError") << account;
        EXPECT_EQ(outcome.output, "") << account;
        test::expect_no_secret(outcome.what, "pw");
        EXPECT_LE(test::service_log().size() - before, 51u) << account;
    }
}

// Catches an answer that stalls hanging the client for ever: with the stall
// limit shortened, it must end as a transport failure.
TEST(HttpsGet, StalledAnswerIsATransportFailure) {
    try {
        https_get(test::request_url(checksession("stall", "pw")),
                  TransferLimits{120, 1, API_TRANSFER_LIMITS.body_bytes}, "checksession");
        FAIL() << "no failure";
    } catch (const TransportError& failure) {
        test::expect_no_secret(failure.what(), "pw");
    }
}

// Catches a proxy that accepts the connection and then never answers hanging
// the client for ever: with the connect limit shortened, it must fail.
TEST(HttpsGet, SilentProxyIsATransportFailure) {
    std::string result = test::in_private_network([] {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9050);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 8) != 0) {
            return std::string("setup: cannot listen on 9050");
        }
        https_get(test::request_url(checksession("alice", "secret")),
                  TransferLimits{1, 120, API_TRANSFER_LIMITS.body_bytes}, "checksession");
        return std::string("answered");
    });
    EXPECT_EQ(result.rfind("TransportError: ", 0), 0u) << result;
    test::expect_no_secret(result, "secret");
}

// Catches a missing Tor SOCKS port not being a transport failure, or one whose
// description gives away the URL, the API key or the password.
TEST(SendToApi, ProxyDownIsATransportFailureWithoutSecrets) {
    std::string result = test::in_private_network([] {
        std::optional<std::string> body = send_to_api(checksession("alice", "s3cr3t/pw"));
        return std::string("answered");
    });
    EXPECT_EQ(result.rfind("TransportError: ", 0), 0u) << result;
    test::expect_no_secret(result, "s3cr3t/pw");
}

}  // namespace
}  // namespace velmo
