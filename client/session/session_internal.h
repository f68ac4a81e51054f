#pragma once

// Not part of the library's interface: the shipped launcher cannot reach these.

#include <string>

namespace velmo {

/// Whether the linked HTTP client can speak to a socks5h proxy.
bool socks_support_present();

/// The command that installs the HTTP client's SOCKS support through APT.
extern const std::string SOCKS_INSTALL_COMMAND;

/// run, with the SOCKS support test given by the caller.
void run_session(bool debug, bool (*socks_probe)());

/// The failure handler's description of `failure` with every secret of the
/// session removed.
std::string redact(std::string text, const std::string& password);

}  // namespace velmo
