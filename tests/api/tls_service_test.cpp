// TLS verification: a second copy of the service stub, with other
// certificates, answers at the service's name inside a network of its own.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/service_support.h"
#include "platform/errors.h"
#include "session/settings.h"

namespace velmo {
namespace {

class TlsVerification : public ::testing::Test {
  protected:
    static std::string dir() { return test::sandbox_dir() + "/tls"; }

    static void SetUpTestSuite() {
        std::string script = R"(
set -e
cd "$1"
pki="$SANDBOX_DIR/pki"
key() { openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr" 2>/dev/null; }
sign() { printf 'subjectAltName=DNS:%s\n' "$4" >"$1.ext"
         openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$3.key" -CAcreateserial -days 2 \
             -extfile "$1.ext" -out "$1.crt" 2>/dev/null; }
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=another CA" \
    -keyout other-ca.key -out other-ca.crt 2>/dev/null
key other-ca-signed api.velmo.test && sign other-ca-signed other-ca other-ca api.velmo.test
key wrong-name wrong.velmo.test && sign wrong-name "$pki/ca" "$pki/ca" wrong.velmo.test
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=api.velmo.test" \
    -addext "subjectAltName=DNS:api.velmo.test" -keyout self-signed.key -out self-signed.crt \
    2>/dev/null
)";
        std::filesystem::create_directories(dir());
        test::write_text(dir() + "/make-certificates", script);
        std::string command = "bash '" + dir() + "/make-certificates' '" + dir() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    /// send_to_api for alice, against a stub that presents `certificate`.
    static std::string call_service_with(const std::string& certificate, const std::string& key) {
        return call_services_with({{certificate, key}});
    }

    /// send_to_api for alice once against each of `stubs` (certificate and
    /// key files) in turn, from one process; the results, one per line.
    static std::string call_services_with(
        const std::vector<std::pair<std::string, std::string>>& stubs) {
        return test::in_private_network([&] {
            // The sandbox's own /etc/hosts, so that this microsocks finds the service.
            umount2("/etc/hosts", MNT_DETACH);
            std::string source = std::getenv("VELMO_SOURCE_DIR");
            int socks =
                test::spawn({"microsocks", "-i", "127.0.0.1", "-p", "9050"}, dir() + "/socks.out");
            std::string results;
            for (const auto& [certificate, key] : stubs) {
                std::string ready_file = dir() + "/service.out";
                test::write_text(ready_file, "");
                int service = test::spawn(
                    {"python3", source + "/lab/service/velmo_service.py", "--bind", "127.0.0.1",
                     "--port", "443", "--cert", certificate, "--key", key, "--accounts",
                     source + "/tests/api/fixtures/accounts.json", "--api-key",
                     std::string(API_KEY), "--log", dir() + "/service.log"},
                    ready_file);
                bool ready = false;
                for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ready = test::read_text(ready_file).find("listening") != std::string::npos;
                }
                ready = ready && test::wait_for_port(9050);
                std::string result = "setup: the second service did not start";
                if (ready) {
                    try {
                        std::optional<std::string> body = send_to_api(
                            credentials_query("checksession/username/", "alice", "secret"));
                        result = body ? "body: " + *body : "refused";
                    } catch (const Failure& failure) {
                        result = std::string(failure.kind()) + ": " + failure.what();
                    }
                }
                test::stop(service);
                results += (results.empty() ? "" : "\n") + result;
            }
            test::stop(socks);
            return results;
        });
    }
};

// Catches a broken test set-up that would make the refusals below meaningless:
// the same arrangement with the trusted certificate must work.
TEST_F(TlsVerification, TrustedCertificateIsAccepted) {
    std::string pki = test::sandbox_dir() + "/pki";
    EXPECT_EQ(call_service_with(pki + "/service.crt", pki + "/service.key"),
              R"(body: {"data": {"status": "1", "cookie_id": "c00k1e-alice"}})");
}

// Catches certificate or host-name verification being off: each of these must
// end the call as a transport failure whose text gives no secret away.
TEST_F(TlsVerification, UntrustedCertificatesAreTransportFailures) {
    const char* certificates[] = {"other-ca-signed", "wrong-name", "self-signed"};
    for (const char* name : certificates) {
        std::string result =
            call_service_with(dir() + "/" + name + ".crt", dir() + "/" + name + ".key");
        EXPECT_EQ(result.rfind("TransportError: ", 0), 0u) << name << ": " << result;
        test::expect_no_secret(result, "secret");
    }
}

// Catches trust carried from one request to the next now that the requests of
// a run share one HTTP client handle and its cached CA store: after a request
// to the trusted service, an untrusted certificate must still fail, and the
// trusted one still pass after that.
TEST_F(TlsVerification, UntrustedCertificateFailsAfterATrustedOne) {
    std::string pki = test::sandbox_dir() + "/pki";
    const std::pair<std::string, std::string> trusted{pki + "/service.crt", pki + "/service.key"};
    std::string results =
        call_services_with({trusted,
                            {dir() + "/other-ca-signed.crt", dir() + "/other-ca-signed.key"},
                            trusted,
                            {dir() + "/self-signed.crt", dir() + "/self-signed.key"}});
    std::vector<std::string> lines;
    std::istringstream stream(results);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << results;
    const std::string accepted = R"(body: {"data": {"status": "1", "cookie_id": "c00k1e-alice"}})";
    EXPECT_EQ(lines[0], accepted);
    EXPECT_EQ(lines[1].rfind("TransportError: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], accepted);
    EXPECT_EQ(lines[3].rfind("TransportError: ", 0), 0u) << lines[3];
}

}  // namespace
}  // namespace velmo
