#pragma once

#include <string>
#include <string_view>

namespace velmo {

/// Writes `text` and one line feed to standard output.
void print_line(std::string_view text);
/// Writes `text` to standard output as it stands.
void print_text(std::string_view text);
/// Pushes everything written so far to the console. Called before any child
/// process writes to the shared console, so that messages keep their order.
void flush_console();

/// Shows `prompt`, flushes, and reads one line without its line end; nothing
/// else is removed. Throws InputEnded at end of input.
std::string read_line(std::string_view prompt);
/// As read_line, and while it waits, calls `on_news` each time the descriptor
/// that `watched` names (-1 for none) becomes readable; when `on_news` says
/// that it printed something, the prompt is shown again. A line typed in the
/// meantime is kept.
std::string read_line_watching(std::string_view prompt, int (*watched)(), bool (*on_news)());
/// As read_line, but without echo when standard input is a terminal; the
/// terminal's echo comes back on every way out, a fatal signal included. A line
/// end is written after the entry.
std::string read_hidden_line(std::string_view prompt);

}  // namespace velmo
