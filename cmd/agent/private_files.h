#pragma once
// Files that hold secrets: folders created 0700 and checked to be ours, files written under a
// fresh unique temporary name at 0600, synced, then renamed into place.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vn::agent {

// Creates `path` and any missing parents with mode 0700 (existing folders keep their mode).
Status makeFolders(const std::string& path);

// A folder that only this user may use: created 0700 when missing; an existing one must be a real
// folder (not a link) owned by us, and loses any group or other access.
Status ensurePrivateFolder(const std::string& path);

// Writes `data` to a new unique file beside `path` (O_EXCL, O_NOFOLLOW, 0600), syncs it and renames
// it onto `path`; the temporary file is removed on failure.
Status writeFileAtomically(const std::string& path, std::string_view data);

std::string parentFolder(const std::string& path);

}  // namespace vn::agent
