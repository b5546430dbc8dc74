// Replacing a file so that a process killed, or a machine stopped, at any moment leaves either
// the old contents or the new ones, never a mix or a cut-short file.
#pragma once

#include <string>

namespace nvl {

// Writes `bytes` to "<path>.tmp" in the same folder, flushes it to the disk, renames it over
// `path` and flushes the folder, so that the rename itself is kept.  A "<path>.tmp" left by a
// writer that was killed is overwritten.  Writers of one path must not run at once (the callers
// hold a lock).  On failure returns false and says why in `error`; `path` then holds its old
// contents, or the new ones when only the flush of the folder failed.
bool ReplaceFileDurably(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace nvl
