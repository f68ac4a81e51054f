// safe_entry_components on any entry name: the components are the name's
// "/"-separated parts in order with exactly the empty, "." and ".." ones left
// out, so none of them can climb out of the extraction root or name it.
// Input: the entry name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/api.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> expected;
    std::string part;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/') {
            part.push_back(name[i]);
            continue;
        }
        if (!part.empty() && part != "." && part != "..") {
            expected.push_back(part);
        }
        part.clear();
    }
    std::vector<std::string> got = velmo::safe_entry_components(name);
    FUZZ_CHECK(got == expected, "name " + velmo::fuzz::shown(name));
    for (const std::string& component : got) {
        FUZZ_CHECK(
            !component.empty() && component != "." && component != ".." &&
                component.find('/') == std::string::npos,
            "name " + velmo::fuzz::shown(name) + ": component " + velmo::fuzz::shown(component));
    }
    return 0;
}
