#pragma once

namespace velmo {

/// The whole interactive session. Returns after "4. Quit."; after a failure it
/// throws ExitRequest(0) for the launcher to carry out.
void run(bool debug = false);

}  // namespace velmo
