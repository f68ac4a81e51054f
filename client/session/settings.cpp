/*
 * Defines the session's shared values: the banner, the API key and base URL, and two flags that
 * the rest of the session reads and sets.
 */
#include "session/settings.h"

#include "velmo/installation.h"

namespace velmo {

const std::string_view BANNER =
    "                \n"
    "    __      ________ _      __  __  ____\n"
    "    \\ \\    / /  ____| |    |  \\/  |/ __ \\\n"
    "     \\ \\  / /| |__  | |    | \\  / | |  | |\n"
    "      \\ \\/ / |  __| | |    | |\\/| | |  | |\n"
    "       \\  /  | |____| |____| |  | | |__| |\n"
    "        \\/   |______|______|_|  |_|\\____/\n"
    "        _        _ _                         _ _         _\n"
    " __ _  | |_ __ _(_) |___ __ ___ __ _ _    __| (_)___ _ _| |_\n"
    "/ _` | |  _/ _` | | (_-< \\ V / '_ \\ ' \\  / _| | / -_) ' \\  _|\n"
    "\\__,_|  \\__\\__,_|_|_/__/  \\_/| .__/_||_| \\__|_|_\\___|_||_\\__|\n"
    "                             |_|\n"
    "V1.5\n"
    "\n";

// Both come from macros in velmo/installation.h, so they change only when the installation is
// rebuilt.
const std::string_view API_KEY = VELMO_INSTALLATION_API_KEY;
const std::string_view API_BASE_URL = VELMO_INSTALLATION_API_BASE_URL;

// Both start false. watch_launch sets CONNECTED once OpenVPN prints the success marker.
bool CONNECTED = false;
bool DEBUG = false;

}  // namespace velmo
