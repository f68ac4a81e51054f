// Linked into every sandboxed firewall test binary: no test runs unless the
// binary is inside tests/harness/sandbox.

#include "firewall/support.h"

namespace {
[[maybe_unused]] const ::testing::Environment* const sandbox_check =
    ::testing::AddGlobalTestEnvironment(new velmo::test::SandboxCheck);
}  // namespace
