#pragma once
// Folder listings for a remote viewer: the start places of browsing and the visible folders and
// regular files of one folder, as the JSON reply the viewer reads.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vn::agent::transfer {

inline constexpr size_t kMaxListed = 2000;
inline constexpr const char* kCannotList = "não foi possível abrir a pasta";

struct FsEntry {
  std::string name;  // for a start place its label
  std::string path;
  bool dir = false;
  int64_t size = 0;  // files only
  timespec mod{};    // zero for start places: written as the zero time
  bool hasMod = false;
};

// Where the start places come from; fromEnvironment() reads HOME, XDG_CONFIG_HOME and the user.
struct Places {
  std::string home;        // empty when unknown
  std::string configHome;  // holds user-dirs.dirs, the desktop's names for Desktop, Documents, Downloads
  // Folders whose subfolders are mounted removable volumes (/media/<user>, /run/media/<user>).
  std::vector<std::string> volumeFolders;

  static Places fromEnvironment();
};

// The start places that exist as folders: desktop, documents, downloads, home, "/", then mounted
// volumes by name.
std::vector<FsEntry> fsRoots(const Places& places);

// One folder: hidden names and desktop.ini/thumbs.db left out, folders and regular files only (no
// symbolic links), at most kMaxListed taken in byte order of name, then folders first and by
// lower-cased name. The empty path lists the start places.
Result<std::vector<FsEntry>> fsList(std::string_view path, const Places& places);

// The reply to a listing request, as JSON: the listing, or the error object.
std::string listingReply(std::string_view requested, const Places& places);
std::string listingError(std::string_view requested);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) in the local zone; "Z" for a
// zero offset.
std::string formatTime(const timespec& time);

}  // namespace vn::agent::transfer
