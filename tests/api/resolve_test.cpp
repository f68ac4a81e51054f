// Tor's RESOLVE command: the bytes of the exchange, and the exchange itself
// against a fake SOCKS port on loopback. Runs inside the sandbox, because two
// tests take Tor's own port 127.0.0.1:9050.

#include "api/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api.h"
#include "platform/errors.h"

namespace velmo {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

const std::string HOST = "vpn.example.org";
const std::string GREETING = "\x05\x01\x00"s;
const std::string REQUEST =
    "\x05\xf0\x00\x03\x0f"
    "vpn.example.org"
    "\x00\x00"s;
const std::string NO_AUTHENTICATION = "\x05\x00"s;
const std::string ANSWER = "\x05\x00\x00\x01\xcb\x00\x71\x0a\x00\x00"s;  // 203.0.113.10
const std::string HOST_UNREACHABLE = "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s;

/// One step of a fake SOCKS port: read `expect` bytes, then send `answer`,
/// one byte per `pause` when that is not zero.
struct Step {
    std::size_t expect;
    std::string answer;
    milliseconds pause{0};
};

/// What the fake port does after its steps: end its side of the connection,
/// or keep it open without a word.
enum class After { close, stay_silent };

/// What the fake port saw of its one connection.
struct Served {
    std::string received;
    /// The client closed its side before the port gave up waiting for it.
    bool client_closed = false;
};

constexpr int PATIENCE_MS = 10000;

/// A SOCKS port on 127.0.0.1 (an ephemeral port unless told) that serves one
/// connection by a script, in a thread of its own.
class FakeSocksPort {
  public:
    FakeSocksPort(std::vector<Step> steps, After after, std::uint16_t port = 0) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            int err = errno;
            if (listener_ >= 0) {
                close(listener_);
            }
            throw std::runtime_error("fake SOCKS port: " + std::string(std::strerror(err)));
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, steps = std::move(steps), after] { serve(steps, after); });
    }
    ~FakeSocksPort() {
        if (thread_.joinable()) {
            thread_.join();
        }
        close(listener_);
    }
    FakeSocksPort(const FakeSocksPort&) = delete;
    FakeSocksPort& operator=(const FakeSocksPort&) = delete;

    std::uint16_t port() const { return port_; }

    /// Waits until the connection is over.
    Served finish() {
        thread_.join();
        return served_;
    }

  private:
    void serve(const std::vector<Step>& steps, After after) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, PATIENCE_MS) != 1) {
            return;
        }
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        bool going = true;
        for (const Step& step : steps) {
            going = receive(fd, step.expect) && answer(fd, step);
            if (!going) {
                break;
            }
        }
        if (going && after == After::close) {
            shutdown(fd, SHUT_WR);
        }
        // Whatever else comes, up to the client's end of the connection.
        receive(fd, SIZE_MAX);
        close(fd);
    }

    /// Reads `size` bytes; false when the client closed first or never sent them.
    bool receive(int fd, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, PATIENCE_MS) != 1) {
                return false;
            }
            char buffer[512];
            ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - got));
            if (n <= 0) {
                served_.client_closed = n == 0 || errno == ECONNRESET;
                return false;
            }
            served_.received.append(buffer, static_cast<std::size_t>(n));
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    static bool answer(int fd, const Step& step) {
        if (step.pause.count() == 0) {
            return send(fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(step.answer.size());
        }
        for (char byte : step.answer) {
            std::this_thread::sleep_for(step.pause);
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                return false;
            }
        }
        return true;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    Served served_;
};

/// `text` with "{port}" replaced by `port`.
std::string with_port(std::string text, std::uint16_t port) {
    std::size_t at = text.find("{port}");
    if (at != std::string::npos) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

/// The description of the failure that `call` throws as `Kind`, or "no failure".
template <typename Kind, typename Call>
std::string failure_text(Call call) {
    try {
        call();
    } catch (const Kind& failure) {
        return failure.what();
    }
    return "no failure";
}

/// A loopback port that is bound but not listening: connections are refused.
class ClosedPort {
  public:
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("closed port: " + std::string(std::strerror(errno)));
        }
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool in_sandbox() {
    if (std::getenv("SANDBOX_DIR") == nullptr) {
        return false;
    }
    std::ifstream init("/proc/1/cmdline");
    std::string text((std::istreambuf_iterator<char>(init)), std::istreambuf_iterator<char>());
    return text.find("harness/sandbox") != std::string::npos;
}

// Catches a request that Tor would not take as RESOLVE of the name: a wrong
// command, address type, length byte or port, or a greeting that offers
// anything but "no authentication".
TEST(SocksResolveRequest, EncodesTheNameAsTorsResolveCommand) {
    EXPECT_EQ(socks_greeting(), GREETING);
    EXPECT_EQ(socks_resolve_request(HOST), REQUEST);
    EXPECT_EQ(socks_resolve_request("a"),
              "\x05\xf0\x00\x03\x01"
              "a"
              "\x00\x00"s);
    std::string longest(255, 'x');
    EXPECT_EQ(socks_resolve_request(longest), "\x05\xf0\x00\x03\xff"s + longest + "\x00\x00"s);
}

// Catches a name that the length byte cannot carry being sent anyway (its
// length wrapped around), or an empty one asked of Tor; and either reaching
// the network at all.
TEST(SocksResolveRequest, RefusesEmptyAndOverlongNames) {
    EXPECT_EQ(failure_text<ValidationError>([] { socks_resolve_request(""); }),
              "resolve through Tor: the host name is empty");
    EXPECT_EQ(failure_text<ValidationError>([] { socks_resolve_request(std::string(256, 'x')); }),
              "resolve through Tor: the host name is 256 bytes long, over 255");
    ClosedPort port;
    EXPECT_THROW(resolve_through_socks_port("", port.port(), milliseconds(5000)), ValidationError);
}

struct ChoiceCase {
    std::string reply;
    const char* failure;  // nullptr when accepted
};

// Catches going on after the proxy chose authentication or refused every
// method, or after an answer that is not SOCKS5.
TEST(CheckSocksMethodChoice, AcceptsOnlySocks5WithoutAuthentication) {
    const ChoiceCase cases[] = {
        {"\x05\x00"s, nullptr},
        {"\x05\xff"s, "the SOCKS port refused to go on without authentication"},
        {"\x05\x02"s, "the SOCKS port chose authentication method 0x02, not \"no authentication\""},
        {"\x04\x00"s, "the SOCKS port answered with version 4, not SOCKS5"},
        {"HT"s, "the SOCKS port answered with version 72, not SOCKS5"},
        {"\x05"s, "the method choice is 1 byte long, not 2"},
        {"\x05\x00\x00"s, "the method choice is 3 bytes long, not 2"},
    };
    for (const ChoiceCase& c : cases) {
        std::string text =
            failure_text<TransportError>([&] { check_socks_method_choice(c.reply); });
        EXPECT_EQ(text, c.failure ? c.failure : "no failure") << testing::PrintToString(c.reply);
    }
}

struct ReplyCase {
    std::string reply;
    const char* address;  // nullptr for a failure
    const char* failure;
};

// Catches a failure code taken for an answer or told with the wrong meaning,
// address bytes read as signed or from the wrong place, and a short, overlong,
// non-SOCKS5 or non-IPv4 reply handed on as an address.
TEST(ParseSocksResolveReply, GivesTheIPv4AddressOrTheReason) {
    const ReplyCase cases[] = {
        {ANSWER, "203.0.113.10", nullptr},
        {"\x05\x00\x00\x01\xc6\x33\x64\xff\x00\x00"s, "198.51.100.255", nullptr},
        {"\x05\x00\x00\x01\x0a\x00\x00\x01\x12\x34"s, "10.0.0.1", nullptr},
        {"\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "general SOCKS server failure"},
        {"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "connection not allowed by ruleset"},
        {"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "network unreachable"},
        {HOST_UNREACHABLE, nullptr, "host unreachable"},
        {"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "connection refused"},
        {"\x05\x06\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "TTL expired"},
        {"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "command not supported"},
        {"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "address type not supported"},
        {"\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "unknown failure code 0x09"},
        {"\x05\xf4\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr, "unknown failure code 0xf4"},
        {"\x05\x04\x00\x01"s, nullptr, "host unreachable"},
        {"\x05\x00\x00\x04"s + std::string(16, '\x20') + "\x00\x00"s, nullptr,
         "Tor answered with an IPv6 address, not IPv4"},
        {"\x05\x00\x00\x03\x03"
         "abc"
         "\x00\x00"s,
         nullptr, "Tor answered with a host name, not an IPv4 address"},
        {"\x05\x00\x00\x05\xcb\x00\x71\x0a\x00\x00"s, nullptr,
         "the reply has an unknown address type 0x05"},
        {"\x04\x5a\x00\x00\xcb\x00\x71\x0a"s, nullptr,
         "the SOCKS port answered with version 4, not SOCKS5"},
        {""s, nullptr, "the reply is too short (0 bytes)"},
        {"\x05\x00\x00"s, nullptr, "the reply is too short (3 bytes)"},
        {"\x05\x00\x00\x01\xcb\x00\x71"s, nullptr, "the reply is too short (7 bytes)"},
        {ANSWER + "\x00"s, nullptr, "the reply is longer than one IPv4 address (11 bytes)"},
    };
    for (const ReplyCase& c : cases) {
        std::string shown = testing::PrintToString(c.reply);
        if (c.address) {
            EXPECT_EQ(parse_socks_resolve_reply(c.reply), c.address) << shown;
        } else {
            EXPECT_EQ(failure_text<TransportError>([&] { parse_socks_resolve_reply(c.reply); }),
                      c.failure)
                << shown;
        }
    }
}

struct ExchangeCase {
    const char* name;
    std::vector<Step> steps;
    After after;
    milliseconds deadline;
    std::string expected;  // the address, or the failure's text
    std::string sent;      // what the port must have received
};

// Catches an exchange that sends other bytes than the greeting and the
// request, takes one read for a whole answer, reports a failure code or an
// early close as anything but a transport failure with its reason, waits
// longer than its deadline in all (not just per read), or leaves its socket
// open on any way out.
TEST(ResolveThroughSocksPort, SpeaksTheExchangeWithinItsDeadline) {
    const std::string prefix = "resolve vpn.example.org through Tor: ";
    const ExchangeCase cases[] = {
        {"answers",
         {{3, NO_AUTHENTICATION}, {REQUEST.size(), ANSWER}},
         After::close,
         milliseconds(10000),
         "203.0.113.10",
         GREETING + REQUEST},
        {"answers a byte at a time",
         {{3, NO_AUTHENTICATION, milliseconds(2)}, {REQUEST.size(), ANSWER, milliseconds(2)}},
         After::close,
         milliseconds(10000),
         "203.0.113.10",
         GREETING + REQUEST},
        {"host unreachable",
         {{3, NO_AUTHENTICATION}, {REQUEST.size(), HOST_UNREACHABLE}},
         After::stay_silent,
         milliseconds(10000),
         prefix + "host unreachable",
         GREETING + REQUEST},
        {"closes after the greeting",
         {{3, ""}},
         After::close,
         milliseconds(10000),
         prefix + "Tor's SOCKS port 127.0.0.1:{port} closed the connection before its answer "
                  "was complete",
         GREETING},
        {"closes in the middle of the answer",
         {{3, NO_AUTHENTICATION}, {REQUEST.size(), ANSWER.substr(0, 6)}},
         After::close,
         milliseconds(10000),
         prefix + "Tor's SOCKS port 127.0.0.1:{port} closed the connection before its answer "
                  "was complete",
         GREETING + REQUEST},
        {"silent from the start",
         {},
         After::stay_silent,
         milliseconds(500),
         prefix + "no answer from Tor's SOCKS port 127.0.0.1:{port} within 500 ms",
         GREETING},
        {"silent after the request",
         {{3, NO_AUTHENTICATION}, {REQUEST.size(), ""}},
         After::stay_silent,
         milliseconds(500),
         prefix + "no answer from Tor's SOCKS port 127.0.0.1:{port} within 500 ms",
         GREETING + REQUEST},
        {"answers too slowly in all",
         {{3, NO_AUTHENTICATION}, {REQUEST.size(), ANSWER, milliseconds(200)}},
         After::close,
         milliseconds(500),
         prefix + "no answer from Tor's SOCKS port 127.0.0.1:{port} within 500 ms",
         GREETING + REQUEST},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocksPort port(c.steps, c.after);
        std::string result;
        try {
            result = resolve_through_socks_port(HOST, port.port(), c.deadline);
        } catch (const TransportError& failure) {
            result = failure.what();
        }
        Served served = port.finish();
        EXPECT_EQ(result, with_port(c.expected, port.port()));
        EXPECT_EQ(served.received, c.sent);
        EXPECT_TRUE(served.client_closed) << "the socket was left open";
    }
}

// Catches a refused connection that is not a transport failure naming the port
// and the reason.
TEST(ResolveThroughSocksPort, NobodyListeningIsATransportFailure) {
    ClosedPort port;
    EXPECT_EQ(failure_text<TransportError>(
                  [&] { resolve_through_socks_port(HOST, port.port(), milliseconds(5000)); }),
              with_port("resolve vpn.example.org through Tor: cannot reach Tor's SOCKS port "
                        "127.0.0.1:{port}: Connection refused",
                        port.port()));
}

// Catches the public call asking another port than Tor's 127.0.0.1:9050.
TEST(ResolveThroughTor, AsksTorsSocksPort) {
    ASSERT_TRUE(in_sandbox()) << "takes 127.0.0.1:9050: run inside tests/harness/sandbox";
    FakeSocksPort tor({{3, NO_AUTHENTICATION}, {REQUEST.size(), ANSWER}}, After::close, 9050);
    EXPECT_EQ(resolve_through_tor(HOST), "203.0.113.10");
    EXPECT_EQ(tor.finish().received, GREETING + REQUEST);
}

// Catches Tor's SOCKS port being down reported without naming it, or as
// anything but a transport failure.
TEST(ResolveThroughTor, TorDownIsATransportFailure) {
    ASSERT_TRUE(in_sandbox()) << "takes 127.0.0.1:9050: run inside tests/harness/sandbox";
    EXPECT_EQ(failure_text<TransportError>([] { resolve_through_tor(HOST); }),
              "resolve vpn.example.org through Tor: cannot reach Tor's SOCKS port "
              "127.0.0.1:9050: Connection refused");
}

}  // namespace
}  // namespace velmo
