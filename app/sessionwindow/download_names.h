#pragma once
// Names for files that arrive from the remote computer. The remote side chooses the name, so it is
// reduced to one harmless file name and the file is created exclusively under a free name: nothing
// already in the folder is ever replaced or followed through a link.

#include <QString>

#include "internal/base/result.h"

namespace download_names {

// Longest name in bytes, the counter suffix included.
inline constexpr int kMaxNameBytes = 250;
// How many counters are tried before giving up.
inline constexpr int kMaxTries = 10000;

// The last path element of `announced` (either separator), without NUL or control characters, not
// "." or "..", at most kMaxNameBytes UTF-8 bytes cut on character boundaries, without a trailing dot
// or blank; "arquivo" when nothing is left.
QString clean(const QString& announced);

// "name", "stem (2).ext", "stem (3).ext", … : the counter goes before the extension.
QString candidate(const QString& name, int counter);

struct CreatedFile {
  int fd = -1;   // open for writing; the caller closes it
  QString path;  // the file created
  QString name;  // its name in the folder
};

// Creates the first free candidate of `name` in `folder` exclusively (O_EXCL, O_NOFOLLOW).
vn::Result<CreatedFile> createUnique(const QString& folder, const QString& name);

}  // namespace download_names
