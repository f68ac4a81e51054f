#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

/// True when something exists at `path`, following symbolic links.
bool path_exists(const std::string& path);
/// True when anything, a dangling symbolic link included, stands at `path`.
bool entry_exists(const std::string& path);

/// Whole content of a file, following symbolic links (for system files).
std::string read_file(const std::string& path);
/// Whole content of a file that the client itself wrote in a shared directory:
/// refuses a symbolic link, anything but a regular file, and a file that
/// belongs to another user.
std::string read_own_file(const std::string& path);

/// Whole content of a regular file that only root can have written: it and
/// its directory belong to root and are writable by nobody else, and it is no
/// symbolic link. Nothing when it is not such a file; throws SystemError when
/// it cannot be read.
std::optional<std::string> read_root_owned_file(const std::string& path);

/// What stands at `path` when it is not a regular file of the user's own ("a
/// symbolic link", "a directory", "another user's file", ...); nothing when it
/// is one, or when nothing stands there.
std::optional<std::string> foreign_entry(const std::string& path);

/// Replaces `path` with a new file holding `content`: written beside it under a
/// temporary name, then renamed over it, so a symbolic link planted at `path`
/// is replaced, never written through. New files get the default permissions.
void replace_file(const std::string& path, std::string_view content);
/// Creates `path` holding `content` unless something already stands there, in
/// which case nothing changes and the result is false. The file appears whole
/// or not at all.
bool create_file_if_absent(const std::string& path, std::string_view content);

/// Fills a new file: called with its descriptor and a text naming the write.
using ContentWriter = std::function<void(int fd, const std::string& what)>;

/// Writes a file at `components` below the directory `root`, creating missing
/// directories; never follows a symbolic link below `root` and never leaves it.
/// An existing file of that name is replaced, not written through. For secrets:
/// the file is readable by the user alone (0600) from its creation under a
/// temporary name on, and new directories get 0700, whatever the umask.
void write_file_below(const std::string& root, const std::vector<std::string>& components,
                      const ContentWriter& fill);
/// Creates the directories `components` below `root` (0700), as write_file_below.
void make_directories_below(const std::string& root, const std::vector<std::string>& components);

/// Writes all of `data` to `fd`, across partial writes and interruptions.
void write_all(int fd, std::string_view data, const std::string& what);

}  // namespace velmo
