/*
 * Runs the interactive menu, and wraps each call that can fail in step, which records the source
 * line it runs on. Any exception that escapes the menu is reported in one place, and the report
 * hides the password, its percent-encoded form and API_KEY. The kind and line of the failure are
 * printed only in DEBUG mode, and the run then ends with ExitRequest(0). Before the menu,
 * run_session checks for SOCKS support, installs it as root when it is missing, and warns when an
 * earlier connection's firewall rule still cuts Tor off.
 */
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <typeinfo>

#include "api/api.h"
#include "firewall/firewall.h"
#include "firewall/host.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "session/input.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

/// Source line of the session loop statement that is running, for the report
/// of a failure that arrives there.
std::uint_least32_t current_line = 0;

template <typename Call>
decltype(auto) step(Call&& call, std::source_location here = std::source_location::current()) {
    current_line = here.line();
    return call();
}

std::string kind_of(const std::exception& failure) {
    if (const auto* known = dynamic_cast<const Failure*>(&failure)) {
        return known->kind();
    }
    if (dynamic_cast<const nlohmann::ordered_json::exception*>(&failure)) {
        return "JsonError";
    }
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so it is freed with std::free. When demangling
    // fails, the mangled name is used instead.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : typeid(failure).name();
}

void report_failure(const std::string& kind, const std::string& description,
                    const std::string& password) {
    if (DEBUG) {
        // Redacting before escaping matters: display_text would change control bytes inside a
        // password, and then the password would no longer match.
        std::string text = display_text(redact(description, password));
        print_line(text);
        print_line("Error on line " + std::to_string(current_line) + " " + kind + " " + text);
    }
    print_line("[-] Something went wrong during execution. Did you lose internet access?");
    flush_console();
}

/// Tor is held to a tunnel that is not there: velmo's rewrite is in force
/// without OpenVPN's device.
bool tor_cut_off() {
    return tor_limited_to_tunnel() && !tunnel_device_present();
}

/// velmo's tunnel is down or gone while the firewall still holds Tor to it.
bool tor_held_by_a_dead_tunnel() {
    return CONNECTED && !tunnel_carries_traffic() && tor_limited_to_tunnel();
}

/// The menu, repeated until "4. Quit.". The credentials live here for the run.
void session_loop(std::string& username, std::string& password) {
    while (true) {
        print_line(CONNECTED ? "\nWhat do you want to do? [CONNECTED]"
                             : "\nWhat do you want to do?");
        print_line("1. Connect.");
        if (CONNECTED) {
            print_line("2. Disconnect.");
        }
        print_line("3. Reset firewall settings.");
        print_line("4. Quit.");
        // Choice 2 is accepted even when not connected; its branch then does nothing.
        int choice = step([] { return get_input(4); });
        if (choice == 1) {
            if (tor_held_by_a_dead_tunnel()) {
                // Every API call goes through Tor, which reaches nothing while
                // the firewall holds it to that tunnel.
                print_line(
                    "\n[*] Tor cannot reach the service while the VPN tunnel is down or gone: "
                    "velmo disconnects first.");
                if (!step([] { return disconnect(); })) {
                    continue;
                }
            }
            // The credentials are asked for only once per run. When no token comes back, the
            // username is cleared so that the next Connect asks again.
            if (username.empty()) {
                username = step([] { return read_line("\nUsername: "); });
                password = step([] { return read_hidden_line("Password: "); });
                std::optional<Json> token = step([&] { return get_token(username, password); });
                if (!token) {
                    username.clear();
                    continue;
                }
            }
            ServerRecord server = step([&] { return get_server(username, password); });
            // A connection is made only when configure_tails reports true.
            if (step([&] { return configure_tails(server, username); })) {
                step([&] { connect(server, password); });
            }
        } else if (choice == 2) {
            if (CONNECTED) {
                step([] { disconnect(); });
            }
        } else if (choice == 3) {
            step([] { reset_firewall(); });
        } else {
            if (CONNECTED) {
                // When sudo ran nothing, velmo is still connected: the menu again.
                if (!step([] { return disconnect(); })) {
                    continue;
                }
            } else if (tor_cut_off()) {
                print_line(
                    "\n[-] velmo leaves Tor cut off by its VPN firewall rule. Start velmo again "
                    "and choose 3 to put Tails' firewall back.");
            }
            return;
        }
    }
}

}  // namespace

std::string redact(std::string text, const std::string& password) {
    // The encoded form is hidden too, because the password can appear that way in a description.
    const std::string encoded = percent_encode(password);
    for (std::string_view secret :
         {std::string_view(password), std::string_view(encoded), API_KEY}) {
        if (!secret.empty()) {
            text = replace_all(text, secret, "[hidden]");
        }
    }
    return text;
}

void run_session(bool debug, bool (*socks_probe)()) {
    if (debug) {
        print_line("\nDEBUG");
        DEBUG = true;
    }
    // The probe is a parameter, and run passes socks_support_present.
    if (!socks_probe()) {
        print_line("[-] SOCKS support is missing.");
        print_line("[+] SOCKS support for the HTTP client will now be installed.");
        print_line("[+] Updating APT cache, please wait.");
        if (!run_root_command(SOCKS_INSTALL_COMMAND).ran) {
            // A failed install is reported, but the session still goes on to the banner and the
            // menu.
            report_not_done();
        }
    }
    print_line(BANNER);
    if (tor_cut_off()) {
        print_line(
            "[-] Tor is cut off by the firewall rule of an earlier VPN connection. Option 3 puts "
            "Tails' firewall back.");
    }
    std::string username;
    std::string password;
    try {
        session_loop(username, password);
    } catch (const std::exception& failure) {
        report_failure(kind_of(failure), failure.what(), password);
        // Any failure, whatever its kind, ends the run with status 0.
        throw ExitRequest(0);
    } catch (...) {
        report_failure("UnknownError", "an unknown failure", password);
        throw ExitRequest(0);
    }
    flush_console();
}

void run(bool debug) {
    run_session(debug, socks_support_present);
}

}  // namespace velmo
