// Service answers on any bytes: judge_envelope's verdict (accepted exactly for
// an object whose data object holds the text "1" as status, a ProtocolError
// for JSON without that shape, not_json for anything else), parse_json_body,
// the server names of an accepted list, and every record of it on its way to
// the writers: server_endpoint passes exactly the records whose address, port
// and proto are text of the valid forms, and configure_tails, in a private
// /tmp and /etc/ferm, writes for those only and leaves every file alone for the
// rest; a host name is resolved through Tor's SOCKS port first, which nothing
// serves in the fuzzer's own network namespace: it says so and writes nothing.
// Input: the body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/server_record.h"
#include "firewall/firewall.h"
#include "platform/errors.h"
#include "session/settings.h"
#include "support.h"
#include "tunnel/tunnel.h"

namespace {

using velmo::Envelope;
using velmo::Json;
using velmo::fuzz::shown;

enum class Verdict { accepted, refused, not_json, bad_shape };

const std::string PROFILE(velmo::OVPN_CONFIG_FILE);
const std::string BACKUP = "/tmp/ferm.conf.back";
const std::string REWRITE = "/tmp/ferm.conf";
const std::string BACKUP_TEXT =
    "        # White-list access to local resources\n"
    "        outerface lo ACCEPT;\n"
    "            mod owner uid-owner debian-tor ACCEPT;\n";
const std::string EARLIER = "written earlier\n";
/// Set once /tmp and /etc/ferm are this process's own.
bool private_files = false;

Verdict expected_verdict(const Json& parsed) {
    if (parsed.is_discarded()) {
        return Verdict::not_json;
    }
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_object() ||
        !parsed["data"].contains("status")) {
        return Verdict::bad_shape;
    }
    const Json& status = parsed["data"]["status"];
    return status.is_string() && status.get<std::string>() == "1" ? Verdict::accepted
                                                                  : Verdict::refused;
}

/// The record's three values when all are text of the valid forms.
bool passes(const Json& record) {
    if (!record.is_object()) {
        return false;
    }
    for (const char* member : {"address", "port", "proto"}) {
        if (!record.contains(member) || !record[member].is_string()) {
            return false;
        }
    }
    return velmo::fuzz::reference_address(record["address"].get<std::string>()) &&
           velmo::fuzz::reference_port(record["port"].get<std::string>()) &&
           velmo::fuzz::reference_proto(record["proto"].get<std::string>());
}

void check_writers(const Json& record, bool valid, const std::string& detail) {
    // The live file shows the backup to be Tails' own, afresh for each record.
    velmo::forget_backup();
    velmo::fuzz::put_file("/etc/ferm/ferm.conf", BACKUP_TEXT);
    velmo::fuzz::put_file(BACKUP, BACKUP_TEXT);
    velmo::fuzz::put_file(REWRITE, EARLIER);
    velmo::fuzz::put_file(PROFILE, EARLIER);
    velmo::fuzz::take_console_output();
    bool refused = false;
    try {
        velmo::configure_tails(record, "Alice");
    } catch (const velmo::ValidationError&) {
        refused = true;
    }
    std::string console = velmo::fuzz::take_console_output();
    FUZZ_CHECK(velmo::fuzz::file_content(BACKUP) == BACKUP_TEXT, detail);
    if (!valid) {
        FUZZ_CHECK(refused, detail + ": record accepted");
        FUZZ_CHECK(console.empty(), detail + ": printed " + shown(console));
        FUZZ_CHECK(velmo::fuzz::file_content(PROFILE) == EARLIER, detail + ": profile changed");
        FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) == EARLIER, detail + ": rewrite changed");
        return;
    }
    FUZZ_CHECK(!refused, detail + ": record refused");
    std::string address = record["address"].get<std::string>();
    std::string port = record["port"].get<std::string>();
    std::string proto = record["proto"].get<std::string>();
    if (!velmo::is_address_literal(address)) {
        const std::string said =
            "\n[-] Not connected: could not resolve " + address + " through Tor: ";
        FUZZ_CHECK(console.starts_with(said) && console.ends_with(".\n") &&
                       console.find('\n', said.size()) == console.size() - 1,
                   detail + ": printed " + shown(console));
        FUZZ_CHECK(velmo::fuzz::file_content(PROFILE) == EARLIER, detail + ": profile changed");
        FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) == EARLIER, detail + ": rewrite changed");
        return;
    }
    FUZZ_CHECK(console == "\n[+] Configuring VPN settings.\n[+] Configuring firewall.\n\n",
               detail + ": printed " + shown(console));
    FUZZ_CHECK(velmo::fuzz::file_content(PROFILE) ==
                   velmo::compose_ovpn_profile(address, proto, port, "alice"),
               detail);
    FUZZ_CHECK(velmo::fuzz::file_content(REWRITE) ==
                   velmo::rewrite_ferm_config(BACKUP_TEXT, address, proto, port),
               detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (velmo::fuzz::enter_private_tmp()) {
        private_files = velmo::fuzz::enter_private_ferm();
        velmo::fuzz::take_console_output();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    std::string detail = "body " + shown(body);
    Json parsed = Json::parse(body, nullptr, false);
    Verdict expected = expected_verdict(parsed);

    Verdict got;
    try {
        switch (velmo::judge_envelope(body)) {
            case Envelope::accepted:
                got = Verdict::accepted;
                break;
            case Envelope::refused:
                got = Verdict::refused;
                break;
            default:
                got = Verdict::not_json;
                break;
        }
    } catch (const velmo::ProtocolError&) {
        got = Verdict::bad_shape;
    }
    FUZZ_CHECK(got == expected, detail + ": verdict " + std::to_string(static_cast<int>(got)) +
                                    ", expected " + std::to_string(static_cast<int>(expected)));

    bool parse_failed = false;
    try {
        FUZZ_CHECK(velmo::parse_json_body(body, "fuzz") == parsed, detail);
    } catch (const velmo::ProtocolError&) {
        parse_failed = true;
    }
    FUZZ_CHECK(parse_failed == (expected == Verdict::not_json), detail);
    if (expected != Verdict::accepted) {
        return 0;
    }

    const Json& servers = parsed["data"];
    std::vector<std::string> expected_names;
    for (const auto& member : servers.items()) {
        if (member.key() != "status") {
            expected_names.push_back(member.key());
        }
    }
    FUZZ_CHECK(velmo::server_names(servers) == expected_names, detail);
    for (const std::string& name : expected_names) {
        const Json& record = servers[name];
        bool valid = passes(record);
        std::string record_detail = detail + ", server " + shown(name);
        try {
            velmo::ServerEndpoint endpoint = velmo::server_endpoint(record);
            FUZZ_CHECK(valid, record_detail + ": invalid record passed");
            FUZZ_CHECK(endpoint.address == record["address"] && endpoint.port == record["port"] &&
                           endpoint.proto == record["proto"],
                       record_detail);
        } catch (const velmo::ValidationError&) {
            FUZZ_CHECK(!valid, record_detail + ": valid record refused");
        }
        if (private_files) {
            check_writers(record, valid, record_detail);
        }
    }
    return 0;
}
