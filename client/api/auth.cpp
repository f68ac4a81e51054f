/*
 * Checks the credentials with the service's checksession call and returns the token from its JSON
 * answer.
 */
#include "api/api.h"
#include "platform/console.h"
#include "platform/errors.h"

namespace velmo {

std::optional<Json> get_token(const std::string& username, const std::string& password) {
    print_line("\n[*] Authenticating, please wait... ");
    ApiResult answer = send_to_api(credentials_query("checksession/username/", username, password));
    if (!answer) {
        return std::nullopt;
    }
    print_line("[+] Authentication successful.");
    Json parsed = parse_json_body(*answer, "checksession");
    // A refused call already gave nullopt above; an accepted answer must still be an object whose
    // data object holds cookie_id, or a ProtocolError follows.
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_object() ||
        !parsed["data"].contains("cookie_id")) {
        throw ProtocolError("checksession: the answer holds no cookie_id");
    }
    return parsed["data"]["cookie_id"];
}

}  // namespace velmo
