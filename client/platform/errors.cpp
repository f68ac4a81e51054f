/*
 * Builds the "what: reason" message from strerror's text for the given error number.
 */
#include "platform/errors.h"

#include <cstring>

namespace velmo {

SystemError::SystemError(const std::string& what, int err)
    : Failure(what + ": " + std::strerror(err)) {}

}  // namespace velmo
