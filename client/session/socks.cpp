/*
 * Tests whether the linked libcurl accepts a socks5h proxy, and holds the APT command that
 * installs SOCKS support.
 */
#include <curl/curl.h>

#include <memory>

#include "firewall/host.h"
#include "platform/errors.h"
#include "session/session_internal.h"

namespace velmo {

// Built once during static initialisation. root_command is told that an interrupt ends the
// command.
const std::string SOCKS_INSTALL_COMMAND =
    root_command("apt-get update && apt-get install -y libcurl4", RootInterrupts::end_the_command);

bool socks_support_present() {
    // The unique_ptr frees the handle on every return path, including after a refused option.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    // A handle that cannot be created throws, rather than being reported as missing support.
    if (!handle) {
        throw TransportError("initialise the HTTP client");
    }
    // A libcurl built without proxy support refuses these options.
    return curl_easy_setopt(handle.get(), CURLOPT_PROXY, "socks5h://127.0.0.1:9050") == CURLE_OK &&
           curl_easy_setopt(handle.get(), CURLOPT_PROXYTYPE,
                            static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME)) == CURLE_OK;
}

}  // namespace velmo
