#pragma once

#include <stdexcept>
#include <string>

namespace velmo {

/// Every failure the client raises. Descriptions say what failed and why and
/// never carry a secret (the request URL, a password or the API key).
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /// Name of the failure's kind, shown in debug output.
    virtual const char* kind() const noexcept = 0;
};

/// Console input ended (end of file) or could not be read.
class InputEnded : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "InputEnded"; }
};

/// The service could not be reached or the transfer broke off.
class TransportError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "TransportError"; }
};

/// The service answered, but not in a form the client can use.
class ProtocolError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "ProtocolError"; }
};

/// A value that would reach a configuration file or command is not acceptable.
class ValidationError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "ValidationError"; }
};

/// A file, directory or process operation failed.
class SystemError : public Failure {
public:
    using Failure::Failure;
    /// "<what>: <strerror(err)>", as in "open /tmp/ferm.conf: Permission denied".
    SystemError(const std::string& what, int err);
    const char* kind() const noexcept override { return "SystemError"; }
};

/// Not a failure: the session asks the program to end with this exit status.
class ExitRequest : public std::exception {
public:
    explicit ExitRequest(int status) : status_(status) {}
    int status() const noexcept { return status_; }
    const char* what() const noexcept override { return "exit requested"; }

private:
    int status_;
};

}  // namespace velmo
