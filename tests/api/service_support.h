#pragma once

// Helpers for the API tests that run inside the sandbox, against the HTTPS
// service stub behind microsocks (see tests/harness/sandbox).
//
// This test program sees an /etc/hosts without the service's name (a mount
// namespace of its own, set up before any test runs), while microsocks keeps
// the sandbox's: a request only reaches the service when the proxy resolved
// the name, so every test also shows that the client made no lookup of its own.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/transport.h"

namespace velmo::test {

/// $SANDBOX_DIR: scratch space outside /tmp with ca.crt, pki/, service.log.
std::string sandbox_dir();

std::string read_text(const std::string& path);
void write_text(const std::string& path, std::string_view content);

/// What a call printed, and how it failed ("" when it did not).
struct Outcome {
    std::string output;
    std::string kind;
    std::string what;
    bool failed() const { return !kind.empty(); }
};

/// Runs `call` with standard output captured and standard input reading
/// `input`; a failure is caught and described in the outcome.
Outcome run_captured(const std::function<void()>& call, const std::string& input = "");

/// The service's request log, one JSON object per request.
std::vector<Json> service_log();

/// How many connections microsocks made to `target` ("api.velmo.test:443").
std::size_t proxy_connections(std::string_view target);

/// Everything below `root`, links not followed: relative path -> "file:<content>",
/// "dir" or "link:<target>".
using Tree = std::map<std::string, std::string>;
Tree tree(const std::string& root);

/// Removes everything below `directory`, which stays.
void empty_directory(const std::string& directory);

/// Runs `call` in a child process that has a network and mount namespace of
/// its own (only its loopback, up, and nothing listening there) and returns
/// what it returned, or "<kind>: <description>" when it failed.
std::string in_private_network(const std::function<std::string()>& call);

/// Runs `call` in a child process with the user and group ids of amnesia
/// (1000), and returns what it returned, or "<kind>: <description>".
std::string as_amnesia(const std::function<std::string()>& call);

/// Starts a program with output into `log_file`; returns its process id.
int spawn(const std::vector<std::string>& argv, const std::string& log_file);
/// Ends a process started by spawn and waits for it.
void stop(int pid);
/// Waits (bounded) until something accepts connections on 127.0.0.1:`port`.
bool wait_for_port(int port);

/// Fails the current test when `text` holds the API key, `password` (plain
/// or percent-encoded) or anything of a request URL.
void expect_no_secret(const std::string& text, const std::string& password);

/// The request URL of an operation, as send_to_api builds it.
std::string request_url(std::string_view query);

}  // namespace velmo::test
