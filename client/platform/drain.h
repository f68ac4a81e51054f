#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace velmo {

/// Maps one line of a child's output (without its line end) to an event byte,
/// or 0 for none. Called on the drain's thread: it must not touch what the
/// rest of velmo uses.
using LineEvent = char (*)(std::string_view line) noexcept;

/// Keeps reading and discarding the child's output on a thread of its own
/// until the output ends, so that the child never blocks on a full pipe while
/// velmo runs, and then reaps the child. The thread takes no signals. Closes
/// the child's descriptors when done.
void drain_in_background(PipedChild child);

/// As drain_in_background, and tells what the output says: `pending` (output
/// that was read already) first, then every line that `event_of` maps to an
/// event, and `end_event` once the output has ended, become one byte each on a
/// pipe whose read end is returned (close-on-exec and non-blocking; the caller
/// closes it). The drain never waits for that reader: an event that does not
/// fit in the pipe is dropped, and once the reader is gone the drain goes on
/// draining.
int watch_in_background(PipedChild child, std::string pending, LineEvent event_of, char end_event);

}  // namespace velmo
