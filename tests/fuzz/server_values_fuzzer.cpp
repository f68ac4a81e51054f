// The ServerRecord validator on any values: is_valid_address, is_valid_port
// and is_valid_proto agree with reference checks written from the valid
// forms; validate_server_values and server_endpoint accept exactly the records
// whose three members are text of those forms, and nothing that passes holds a
// character that could break a configuration line. A server name (and every
// other value) as the console shows it is well-formed UTF-8 without a C0
// control, DEL or C1 control, and printable text is shown unchanged.
// Input: address, 0xFF, port, 0xFF, proto, 0xFF, shape flags (first byte),
// 0xFF, server name.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/server_record.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support.h"

namespace {

using velmo::Json;
using velmo::fuzz::shown;

enum Shape : uint8_t {
    PORT_AS_NUMBER = 1,
    NO_ADDRESS = 2,
    PROTO_NULL = 4,
    NOT_AN_OBJECT = 8,
    EXTRA_MEMBERS = 16,
};

/// `text` as the console shows it: well-formed UTF-8 without controls, and
/// unchanged when it was such text already; display_lines agrees line by line.
void check_display(const std::string& text, const std::string& detail) {
    std::string displayed = velmo::display_text(text);
    std::string where = detail + ": " + shown(text) + " shown as " + shown(displayed);
    FUZZ_CHECK(velmo::fuzz::reference_utf8(displayed), where);
    FUZZ_CHECK(!velmo::fuzz::reference_has_control(displayed), where);
    if (velmo::fuzz::reference_utf8(text) && !velmo::fuzz::reference_has_control(text)) {
        FUZZ_CHECK(displayed == text, where);
    }
    std::string lines = velmo::display_lines(text);
    std::string expected;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        expected += velmo::display_text(text.substr(start, end - start)) + "\n";
    }
    expected += velmo::display_text(text.substr(start));
    FUZZ_CHECK(lines == expected, where + ", lines " + shown(lines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields = velmo::fuzz::split_fields(data, size, 5);
    const std::string& address = fields[0];
    const std::string& port = fields[1];
    const std::string& proto = fields[2];
    uint8_t shape = fields[3].empty() ? 0 : static_cast<uint8_t>(fields[3][0]);
    const std::string& name = fields[4];
    std::string detail =
        "address " + shown(address) + ", port " + shown(port) + ", proto " + shown(proto);
    for (const std::string* value : {&name, &address, &port, &proto}) {
        check_display(*value, "display");
    }

    bool address_ok = velmo::fuzz::reference_address(address);
    bool port_ok = velmo::fuzz::reference_port(port);
    bool proto_ok = velmo::fuzz::reference_proto(proto);
    FUZZ_CHECK(velmo::is_valid_address(address) == address_ok, detail);
    FUZZ_CHECK(velmo::is_valid_port(port) == port_ok, detail);
    FUZZ_CHECK(velmo::is_valid_proto(proto) == proto_ok, detail);
    bool all_ok = address_ok && port_ok && proto_ok;

    bool accepted = true;
    try {
        velmo::validate_server_values(address, proto, port);
    } catch (const velmo::ValidationError&) {
        accepted = false;
    }
    FUZZ_CHECK(accepted == all_ok, detail);
    if (accepted) {
        for (const std::string* value : {&address, &port, &proto}) {
            FUZZ_CHECK(
                value->find_first_of(std::string(" \t\n\r\v\f{};\"'\0", 12)) == std::string::npos,
                detail);
        }
    }

    Json record = Json::object();
    if (shape & EXTRA_MEMBERS) {
        record["name"] = "extra";
        record["comment"] = Json::array({1, 2});
    }
    bool port_is_number = (shape & PORT_AS_NUMBER) && port_ok;
    if (!(shape & NO_ADDRESS)) {
        record["address"] = address;
    }
    if (port_is_number) {
        record["port"] = std::stoi(port);
    } else {
        record["port"] = port;
    }
    if (shape & PROTO_NULL) {
        record["proto"] = nullptr;
    } else {
        record["proto"] = proto;
    }
    if (shape & NOT_AN_OBJECT) {
        record = Json::array({record});
    }
    bool record_ok =
        all_ok && !(shape & (NO_ADDRESS | PROTO_NULL | NOT_AN_OBJECT)) && !port_is_number;
    try {
        velmo::ServerEndpoint endpoint = velmo::server_endpoint(record);
        FUZZ_CHECK(record_ok, detail + ", shape " + std::to_string(shape));
        FUZZ_CHECK(endpoint.address == address && endpoint.port == port && endpoint.proto == proto,
                   detail);
    } catch (const velmo::ValidationError&) {
        FUZZ_CHECK(!record_ok, detail + ", shape " + std::to_string(shape));
    }
    return 0;
}
