#include "api/transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

#include "api/transport_internal.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "session/settings.h"

namespace velmo {

namespace {

/// An answer slower than this many bytes per second counts as stalled.
constexpr long LOW_SPEED_BYTES = 1;
constexpr long MAX_REDIRECTS = 10;

/// The system's CA certificates, one file each under the hash of its subject
/// (update-ca-certificates keeps it in step with the system's bundle).
constexpr const char* CA_DIRECTORY = "/etc/ssl/certs";

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError("initialise the HTTP client");
        }
    });
}

/// The body received so far, and whether more than `limit` bytes arrived.
struct Body {
    std::string text;
    std::size_t limit;
    bool too_large = false;
};

/// libcurl's write callback. No exception may pass through libcurl: a body
/// over its limit, or one that does not fit in memory, ends the transfer as a
/// write error instead.
size_t collect_body(char* data, size_t size, size_t count, void* target) noexcept {
    auto* body = static_cast<Body*>(target);
    const size_t bytes = size * count;
    if (bytes > body->limit - body->text.size()) {
        body->too_large = true;
        return 0;
    }
    try {
        body->text.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = 1 << 20;
    return bytes % mib == 0 ? std::to_string(bytes / mib) + " MiB"
                            : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0x0F]);
        }
    }
    return encoded;
}

std::string credentials_query(std::string_view prefix, std::string_view username,
                              std::string_view password) {
    std::string query(prefix);
    query += percent_encode(username);
    query += "/password/";
    query += percent_encode(password);
    query += ".json";
    return query;
}

Envelope judge_envelope(std::string_view body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return Envelope::not_json;
    }
    if (!parsed.is_object()) {
        throw ProtocolError("service answer: JSON that is not an object");
    }
    auto data = parsed.find("data");
    if (data == parsed.end() || !data->is_object()) {
        throw ProtocolError("service answer: no data object");
    }
    auto status = data->find("status");
    if (status == data->end()) {
        throw ProtocolError("service answer: no status in data");
    }
    if (status->is_string() && status->get_ref<const std::string&>() == "1") {
        return Envelope::accepted;
    }
    return Envelope::refused;
}

Json parse_json_body(std::string_view body, std::string_view what) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        throw ProtocolError(std::string(what) + ": the answer is not JSON");
    }
    return parsed;
}

std::string https_get(const std::string& url, const TransferLimits& limits,
                      std::string_view operation) {
    global_init();
    // A handle of its own for every request: nothing is carried from one to the next.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        throw TransportError("initialise the HTTP client");
    }
    CURL* h = handle.get();
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                            curl_slist_free_all);
    for (const auto& [name, value] : HEADERS) {
        std::string line = std::string(name) + ": " + std::string(value);
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (!extended) {
            throw TransportError("prepare request headers");
        }
        header_list.release();
        header_list.reset(extended);
    }
    Body body{.text = {}, .limit = limits.body_bytes};
    const std::string proxy(TOR_SOCKS_PROXY);
    bool configured =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME)) ==
            CURLE_OK &&
        // An empty list overrides no_proxy/NO_PROXY from the environment.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        // Requests share nothing: no connection, no TLS session.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
        // Trust comes from the CA directory alone, from which a handshake reads
        // just the issuers it needs; decoding the whole bundle took most of the
        // CPU of a Connect.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CAPATH, CA_DIRECTORY) == CURLE_OK &&
        // An answer that announces a body over the limit ends at its headers;
        // the write callback holds every other one to the limit.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(limits.body_bytes)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!configured) {
        throw TransportError("configure the HTTP client: an option is not supported");
    }
    CURLcode result = curl_easy_perform(h);
    if (body.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        throw ProtocolError(std::string(operation) + ": the answer is larger than " +
                            size_text(limits.body_bytes));
    }
    if (result != CURLE_OK) {
        // libcurl's fixed text for the code only: its detailed messages can
        // quote the URL, whose path carries the API key and the credentials.
        throw TransportError(std::string("API request failed: ") + curl_easy_strerror(result));
    }
    return std::move(body.text);
}

ApiResult send_to_api(const std::string& query) {
    std::string url = std::string(API_BASE_URL) + std::string(API_KEY) + "/query/" + query;
    // The query starts with the operation's name (checksession, getuserkeys,
    // serversdetail); the credentials come only after it.
    std::string body = https_get(url, API_TRANSFER_LIMITS, query.substr(0, query.find('/')));
    if (judge_envelope(body) == Envelope::refused) {
        print_line(
            "[-] Could not communicate with server, wrong credentials or could not connect to "
            "server.");
        return std::nullopt;
    }
    return body;
}

}  // namespace velmo
