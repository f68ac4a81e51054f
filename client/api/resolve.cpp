/*
 * Resolves a host name to one IPv4 address by speaking SOCKS5 to Tor's loopback port with Tor's
 * RESOLVE command. Free functions build the greeting and request and check each reply. Exchange
 * owns a non-blocking socket whose connect, sends and receives all share one deadline.
 * resolve_through_socks_port drives them in protocol order: greeting, method choice, request,
 * 4-byte header, then the rest of the reply, whose length the header decides.
 */
#include "api/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/api.h"
#include "platform/errors.h"

namespace velmo {

namespace {

/// Tor's SOCKS port is the one of the API transport's proxy URL, so that the
/// two cannot drift apart.
constexpr std::string_view TOR_SOCKS_PREFIX = "socks5h://127.0.0.1:";
static_assert(TOR_SOCKS_PROXY.starts_with(TOR_SOCKS_PREFIX), "Tor's SOCKS port is on loopback");

/// The port in `digits`, or 0 when they are not one.
constexpr std::uint16_t port_number(std::string_view digits) {
    // Refusing any further digit once value exceeds 6553 keeps the result within five digits, far
    // from unsigned overflow. "9050" gives 9050; "70000" stops at its fifth digit because 7000 >
    // 6553; "65536" passes that test but fails the final check; an empty or non-digit string gives
    // 0.
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || value > 6553) {
            return 0;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

// Everything after the prefix must be digits, so a trailing slash or path in TOR_SOCKS_PROXY gives
// 0 and the static_assert below stops the build.
constexpr std::uint16_t TOR_SOCKS_PORT =
    port_number(TOR_SOCKS_PROXY.substr(TOR_SOCKS_PREFIX.size()));
static_assert(TOR_SOCKS_PORT != 0, "TOR_SOCKS_PROXY ends in a port number");

constexpr char SOCKS_VERSION = 0x05;
constexpr char NO_AUTHENTICATION = 0x00;
constexpr char NO_ACCEPTABLE_METHOD = static_cast<char>(0xFF);
constexpr char TOR_RESOLVE = static_cast<char>(0xF0);
constexpr char ADDRESS_IPV4 = 0x01;
constexpr char ADDRESS_DOMAIN = 0x03;
constexpr char ADDRESS_IPV6 = 0x04;
constexpr std::size_t MAX_DOMAIN_BYTES = 255;
/// Version, reply code, reserved byte and address type.
constexpr std::size_t REPLY_HEADER_BYTES = 4;
/// The header, 4 address bytes and 2 port bytes.
constexpr std::size_t IPV4_REPLY_BYTES = REPLY_HEADER_BYTES + 4 + 2;

// Casting to unsigned char keeps a high byte from shifting as a negative value: 0xF0 gives "0xf0".
std::string hex_byte(char byte) {
    static const char hex[] = "0123456789abcdef";
    auto value = static_cast<unsigned char>(byte);
    return std::string("0x") + hex[value >> 4] + hex[value & 0x0F];
}

/// The meaning of a SOCKS5 failure code (RFC 1928).
std::string failure_meaning(char code) {
    // A char with its high bit set is negative, matches no case and is shown in hex by the default
    // branch.
    switch (code) {
        case 0x01:
            return "general SOCKS server failure";
        case 0x02:
            return "connection not allowed by ruleset";
        case 0x03:
            return "network unreachable";
        case 0x04:
            return "host unreachable";
        case 0x05:
            return "connection refused";
        case 0x06:
            return "TTL expired";
        case 0x07:
            return "command not supported";
        case 0x08:
            return "address type not supported";
        default:
            return "unknown failure code " + hex_byte(code);
    }
}

void check_version(char version) {
    if (version != SOCKS_VERSION) {
        throw TransportError("the SOCKS port answered with version " +
                             std::to_string(static_cast<unsigned char>(version)) + ", not SOCKS5");
    }
}

std::string reply_size_text(std::size_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string duration_text(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string port_text(std::uint16_t port) {
    return "Tor's SOCKS port 127.0.0.1:" + std::to_string(port);
}

/// A socket descriptor, closed when it goes.
class Socket {
  public:
    // Takes the descriptor from open_socket, which has already thrown on failure; copying is
    // deleted so it is closed exactly once.
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

/// One exchange with the SOCKS port, every wait bounded by one deadline.
/// Failures are TransportErrors whose text is the reason alone.
class Exchange {
  public:
    // The deadline is fixed here, so connect and every send and receive of one exchange share a
    // single total limit. socket_ is declared last, so it is opened after deadline_ is set.
    Exchange(std::uint16_t port, std::chrono::milliseconds limit)
        : port_(port),
          limit_(limit),
          deadline_(std::chrono::steady_clock::now() + limit),
          socket_(open_socket()) {}

    // On the non-blocking socket connect usually returns EINPROGRESS; writability ends the
    // attempt, and SO_ERROR tells its outcome, such as ECONNREFUSED when nothing listens.
    void connect_to_port() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            return;
        }
        // An interrupted connect goes on by itself, as one in progress does.
        if (errno != EINPROGRESS && errno != EINTR) {
            throw_unreachable(errno);
        }
        if (!wait_for(POLLOUT)) {
            throw TransportError("cannot reach " + port_text(port_) + " within " +
                                 duration_text(limit_));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            throw_unreachable(errno);
        }
        if (error != 0) {
            throw_unreachable(error);
        }
    }

    // send may take only part of the data, so this loops; a full buffer waits for POLLOUT within
    // the shared deadline, and EINTR retries.
    void send_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL: a port that closed early is a failure, not SIGPIPE.
            ssize_t sent = send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                data.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for(POLLOUT)) {
                    throw TransportError(port_text(port_) + " took no request within " +
                                         duration_text(limit_));
                }
            } else if (errno != EINTR) {
                throw TransportError("send to " + port_text(port_) + ": " + std::strerror(errno));
            }
        }
    }

    // Returns exactly size bytes or throws. recv returning 0 means the proxy closed the
    // connection; without that check the loop would never end.
    std::string receive(std::size_t size) {
        std::string data(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            ssize_t received = recv(socket_.fd(), data.data() + got, size - got, 0);
            if (received > 0) {
                got += static_cast<std::size_t>(received);
            } else if (received == 0) {
                throw TransportError(port_text(port_) +
                                     " closed the connection before its answer was complete");
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for(POLLIN)) {
                    throw TransportError("no answer from " + port_text(port_) + " within " +
                                         duration_text(limit_));
                }
            } else if (errno != EINTR) {
                throw TransportError("read from " + port_text(port_) + ": " + std::strerror(errno));
            }
        }
        return data;
    }

  private:
    static int open_socket() {
        // SOCK_NONBLOCK routes every wait through poll in wait_for, where the deadline bounds it.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw TransportError(std::string("open a socket: ") + std::strerror(errno));
        }
        return fd;
    }

    [[noreturn]] void throw_unreachable(int error) const {
        throw TransportError("cannot reach " + port_text(port_) + ": " + std::strerror(error));
    }

    /// Waits until the socket is ready for `events` (or has failed, which the
    /// next call reports); false when the deadline passed first.
    bool wait_for(short events) const {
        // The time left is recomputed on each pass, so an EINTR retry never stretches the
        // deadline. ceil turns 0.4 ms left into 1 ms instead of a zero timeout.
        while (true) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd waiting{socket_.fd(), events, 0};
            int ready = poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                throw TransportError(std::string("wait for Tor's SOCKS port: ") +
                                     std::strerror(errno));
            }
        }
    }

    std::uint16_t port_;
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
    Socket socket_;
};

}  // namespace

std::string socks_greeting() {
    return {SOCKS_VERSION, 0x01, NO_AUTHENTICATION};
}

// Layout: version, command, reserved zero, domain type, length byte, name, two-byte port. The
// 9-byte name "a.example" gives 5 + 9 + 2 = 16 bytes.
std::string socks_resolve_request(std::string_view host_name) {
    if (host_name.empty()) {
        throw ValidationError("resolve through Tor: the host name is empty");
    }
    if (host_name.size() > MAX_DOMAIN_BYTES) {
        throw ValidationError("resolve through Tor: the host name is " +
                              std::to_string(host_name.size()) + " bytes long, over 255");
    }
    std::string request{SOCKS_VERSION, TOR_RESOLVE, 0x00, ADDRESS_DOMAIN,
                        static_cast<char>(host_name.size())};
    request += host_name;
    request += std::string(2, '\0');  // port 0
    return request;
}

// Expects exactly version then chosen method. 0xFF, the SOCKS5 refusal, is told apart from other
// methods.
void check_socks_method_choice(std::string_view reply) {
    if (reply.size() != 2) {
        throw TransportError("the method choice is " + reply_size_text(reply.size()) +
                             " long, not 2");
    }
    check_version(reply[0]);
    if (reply[1] == NO_ACCEPTABLE_METHOD) {
        throw TransportError("the SOCKS port refused to go on without authentication");
    }
    if (reply[1] != NO_AUTHENTICATION) {
        throw TransportError("the SOCKS port chose authentication method " + hex_byte(reply[1]) +
                             ", not \"no authentication\"");
    }
}

// Byte 1 is the reply code and byte 3 the address type. Only IPv4 yields a size, 10, so a failure
// throws before receive waits for more bytes.
std::size_t socks_resolve_reply_size(std::string_view header) {
    if (header.size() < REPLY_HEADER_BYTES) {
        throw TransportError("the reply is too short (" + reply_size_text(header.size()) + ")");
    }
    check_version(header[0]);
    if (header[1] != 0x00) {
        throw TransportError(failure_meaning(header[1]));
    }
    switch (header[3]) {
        case ADDRESS_IPV4:
            return IPV4_REPLY_BYTES;
        case ADDRESS_IPV6:
            throw TransportError("Tor answered with an IPv6 address, not IPv4");
        case ADDRESS_DOMAIN:
            throw TransportError("Tor answered with a host name, not an IPv4 address");
        default:
            throw TransportError("the reply has an unknown address type " + hex_byte(header[3]));
    }
}

// Only an exact 10-byte reply passes. Bytes 4 to 7 become dotted decimal, cast so that 0xCB prints
// as 203, not -53; the port bytes are ignored.
std::string parse_socks_resolve_reply(std::string_view reply) {
    std::size_t size = socks_resolve_reply_size(reply);
    if (reply.size() < size) {
        throw TransportError("the reply is too short (" + reply_size_text(reply.size()) + ")");
    }
    if (reply.size() > size) {
        throw TransportError("the reply is longer than one IPv4 address (" +
                             reply_size_text(reply.size()) + ")");
    }
    std::string address;
    for (std::size_t i = REPLY_HEADER_BYTES; i < REPLY_HEADER_BYTES + 4; ++i) {
        if (!address.empty()) {
            address += '.';
        }
        address += std::to_string(static_cast<unsigned char>(reply[i]));
    }
    return address;
}

std::string resolve_through_socks_port(const std::string& host_name, std::uint16_t port,
                                       std::chrono::milliseconds deadline) {
    // Refuses an unusable name before anything is sent.
    std::string request = socks_resolve_request(host_name);
    // Each TransportError below is rethrown with the host name in front. The Exchange's socket is
    // closed on leaving this scope, a throw included.
    try {
        Exchange exchange(port, deadline);
        exchange.connect_to_port();
        exchange.send_all(socks_greeting());
        check_socks_method_choice(exchange.receive(2));
        exchange.send_all(request);
        std::string reply = exchange.receive(REPLY_HEADER_BYTES);
        // For IPv4 the header calls for 10 bytes, so 6 more are read here.
        reply += exchange.receive(socks_resolve_reply_size(reply) - REPLY_HEADER_BYTES);
        return parse_socks_resolve_reply(reply);
    } catch (const TransportError& failure) {
        throw TransportError("resolve " + host_name + " through Tor: " + failure.what());
    }
}

std::string resolve_through_tor(const std::string& host_name) {
    return resolve_through_socks_port(host_name, TOR_SOCKS_PORT, RESOLVE_DEADLINE);
}

}  // namespace velmo
