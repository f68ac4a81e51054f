#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

using Json = nlohmann::ordered_json;

/// What send_to_api hands back: the body, or nothing for the refusal result.
using ApiResult = std::optional<std::string>;

/// Tor's SOCKS port; the proxy resolves host names, the client makes no lookup.
inline constexpr std::string_view TOR_SOCKS_PROXY = "socks5h://127.0.0.1:9050";

/// `text` as one URL path segment: everything but RFC 3986's unreserved
/// characters becomes "%XX" per UTF-8 byte.
std::string percent_encode(std::string_view text);

/// prefix, user name, "/password/", password, ".json", the values encoded.
std::string credentials_query(std::string_view prefix, std::string_view username,
                              std::string_view password);

/// How a body reads as the service's response envelope.
enum class Envelope { accepted, refused, not_json };

/// Judges `body`: not JSON, or a JSON object whose data.status is exactly the
/// text "1" (accepted) or anything else (refused). Throws ProtocolError for
/// JSON without the envelope's shape.
Envelope judge_envelope(std::string_view body);

/// Parses a body that must be JSON. Throws ProtocolError, whose text never
/// quotes the body.
Json parse_json_body(std::string_view body, std::string_view what);

/// Calls the service's API with `query` (see credentials_query). Prints the
/// refusal message and returns nothing when the service refused the call.
ApiResult send_to_api(const std::string& query);

}  // namespace velmo
