// Whole-file reading and writing: a crash or a full disk never leaves half a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

/// The content of the regular file at `path`, nullopt when nothing is there; any other failure is an error. The
/// file is opened without blocking, so a FIFO, socket or device there is an error ("not a regular file"), not a hang.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

/// Replaces the file at `path` with `content`: a temporary file in the same folder is written, synced and renamed
/// over the old one. A new file gets mode 0600, an existing one keeps its mode, and a symbolic link stays a link
/// while the file it points to is replaced.
Status WriteFileAtomic(const std::string& path, std::string_view content);

}  // namespace ostrel
