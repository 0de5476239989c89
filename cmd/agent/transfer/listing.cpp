/*
 * Builds the folder listings a viewer asks for and encodes them as JSON replies. listingReply
 * hands the requested path to fsList, which returns the starting places from fsRoots when it is
 * empty and otherwise reads, filters, caps and sorts one folder. Whatever goes wrong there, the
 * viewer gets the single message of listingError. Places is filled once from the environment and
 * passed in, so the lookups work on whatever folders the caller supplies.
 */
#include "cmd/agent/transfer/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cmd/agent/transfer/names.h"

namespace vn::agent::transfer {

namespace {

// stat follows links, so a link to a folder counts as a folder among the roots, while fsList
// leaves links out.
bool isFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One XDG user folder ("DESKTOP", "DOCUMENTS", "DOWNLOAD") from user-dirs.dirs, where the desktop
// keeps its (often translated) names; `fallback` under home when the file does not name it. A folder
// set to home itself is switched off there, so it has no entry of its own.
std::string userFolder(const Places& places, std::string_view key, std::string_view fallback) {
  if (places.home.empty()) return std::string(fallback);  // relative to the working folder
  std::string found = joinPath(places.home, fallback);
  // A file that is absent yields no lines, and the fallback stands.
  std::ifstream file(places.configHome + "/user-dirs.dirs");
  std::string line;
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
  while (std::getline(file, line)) {
    // The length test keeps the prefix's own quote from passing as the closing one; without it, a
    // line that is just the prefix would make the length below wrap around.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.rfind("$HOME", 0) == 0) {
      // Drops the five characters of "$HOME": with home /home/u, "$HOME/Baixados" becomes
      // /home/u/Baixados.
      value = places.home + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      continue;
    }
    // The loop goes on, so the last usable line for the key wins.
    found = cleanPath(value);
  }
  if (found == cleanPath(places.home)) return {};
  return found;
}

FsEntry place(std::string name, std::string path) {
  FsEntry entry;
  entry.name = std::move(name);
  entry.path = std::move(path);
  entry.dir = true;
  return entry;
}

bool isIgnoredName(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  // Case-insensitive, with the two non-ASCII letters that fold onto these names' k and s.
  std::string folded;
  for (size_t pos = 0; pos < name.size(); ++pos) {
    const auto c = static_cast<unsigned char>(name[pos]);
    // Each branch steps over the rest of its sequence, with the loop's own ++pos counting for one
    // byte: one extra here, two extra for the three-byte Kelvin sign.
    if (c == 0xC5 && pos + 1 < name.size() && static_cast<unsigned char>(name[pos + 1]) == 0xBF) {
      folded += 's', ++pos;  // U+017F long s
    } else if (c == 0xE2 && name.substr(pos, 3) == "\xE2\x84\xAA") {
      folded += 'k', pos += 2;  // U+212A Kelvin sign
    } else {
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return folded == "desktop.ini" || folded == "thumbs.db";
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

nlohmann::ordered_json entryJSON(const FsEntry& entry) {
  nlohmann::ordered_json json;
  json["name"] = entry.name;
  json["path"] = entry.path;
  json["dir"] = entry.dir;
  // Left out for folders and for empty files, so a file entry without a size means zero bytes.
  if (!entry.dir && entry.size != 0) json["size"] = entry.size;
  // Entries built by place() carry no time and get this fixed date, which keeps the member present
  // in each entry.
  json["mod"] = entry.hasMod ? formatTime(entry.mod) : "0001-01-01T00:00:00Z";
  return json;
}

}  // namespace

Places Places::fromEnvironment() {
  Places places;
  places.home = envText("HOME");
  places.configHome = envText("XDG_CONFIG_HOME");
  if (places.configHome.empty() && !places.home.empty()) places.configHome = places.home + "/.config";
  std::string user;
  // getpwuid_r puts the strings of the record in this buffer, so the name is copied out while it
  // still exists. If the lookup fails, volumeFolders stays empty and no volumes are offered.
  std::vector<char> buffer(16384);
  passwd record;
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found) {
    user = found->pw_name;
  }
  if (!user.empty()) places.volumeFolders = {"/media/" + user, "/run/media/" + user};
  return places;
}

std::vector<FsEntry> fsRoots(const Places& places) {
  std::vector<FsEntry> candidates;
  auto add = [&](const char* label, std::string path) {
    if (!path.empty()) candidates.push_back(place(label, std::move(path)));
  };
  add("Área de Trabalho", userFolder(places, "DESKTOP", "Desktop"));
  add("Documentos", userFolder(places, "DOCUMENTS", "Documents"));
  add("Downloads", userFolder(places, "DOWNLOAD", "Downloads"));
  if (!places.home.empty()) add("Pasta do usuário", places.home);
  add("Disco (/)", "/");

  std::vector<FsEntry> roots;
  // Places that do not exist on this machine drop out here; the rest keep the order in which they
  // were added, with mounted volumes after them.
  for (auto& entry : candidates) {
    if (isFolder(entry.path)) roots.push_back(std::move(entry));
  }
  for (const auto& folder : places.volumeFolders) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* item = ::readdir(dir.get())) {
      const std::string name = item->d_name;
      if (name.empty() || name.front() == '.') continue;
      if (isFolder(folder + "/" + name)) names.push_back(name);
    }
    // readdir gives names in no useful order, so volumes are sorted within each folder.
    std::sort(names.begin(), names.end());
    for (auto& name : names)
      roots.push_back(place(name, joinPath(folder, name)));
  }
  return roots;
}

Result<std::vector<FsEntry>> fsList(std::string_view path, const Places& places) {
  if (path.empty()) return fsRoots(places);
  // The system would read such a path only up to its NUL: a different folder from the one asked.
  if (path.find('\0') != std::string_view::npos) return Error{kCannotList};
  const std::string folder = cleanPath(path);
  // O_DIRECTORY makes the open fail on anything that is not a folder, so a file path ends in the
  // same error as a missing one.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{kCannotList};
  // On success the stream owns the descriptor and closedir closes it; only on failure does it have
  // to be closed by hand.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return Error{kCannotList};
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart. It is
  // cleared first so that a listing cut short by an error is refused, not shown as complete.
  errno = 0;
  while (dirent* item = ::readdir(dir.get())) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Error{kCannotList};
  // Sorting before the cap fixes which names survive it: the first in byte order, not whichever
  // the disk returns first. It also settles ties in the later sort.
  std::sort(names.begin(), names.end());

  std::vector<FsEntry> entries;
  for (const auto& name : names) {
    // Counts accepted entries, so ignored names and special files do not use up the limit.
    if (entries.size() >= kMaxListed) break;
    if (isIgnoredName(name)) continue;
    struct stat info;
    // Looks the name up in the folder already open, so renaming that folder meanwhile does not
    // matter. An entry that vanished since the read is skipped without failing the listing.
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FsEntry entry;
    if (S_ISDIR(info.st_mode)) {
      entry.dir = true;
    } else if (S_ISREG(info.st_mode)) {
      entry.size = info.st_size;
    } else {
      continue;  // links, devices, sockets, pipes
    }
    entry.name = name;
    entry.path = joinPath(folder, name);
    entry.mod = info.st_mtim;
    entry.hasMod = true;
    entries.push_back(std::move(entry));
  }

  // Each name is folded once, not at every comparison, and paired with the index of its entry.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(lowerText(entries[i].name), i);
  // Folders first, then names without regard to case. "README" and "readme" compare equal, and the
  // stable sort keeps them in the byte order set earlier, capitals first.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool aDir = entries[a.second].dir, bDir = entries[b.second].dir;
    if (aDir != bDir) return aDir;
    return a.first < b.first;
  });
  // Entries are moved only now, because the comparison above still reads them by index.
  std::vector<FsEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys)
    sorted.push_back(std::move(entries[key.second]));
  return sorted;
}

std::string listingError(std::string_view requested) {
  nlohmann::ordered_json reply;
  reply["type"] = "fs";
  reply["action"] = "error";
  reply["path"] = requested;
  reply["error"] = kCannotList;
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string listingReply(std::string_view requested, const Places& places) {
  nlohmann::ordered_json reply;
  reply["type"] = "fs";
  auto listed = fsList(requested, places);
  if (!listed) {
    return listingError(requested);
  } else {
    reply["action"] = "list";
    // The path goes back as it was asked for, not in its cleaned form.
    reply["path"] = requested;
    reply["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : *listed)
      reply["entries"].push_back(entryJSON(entry));
    if (!requested.empty()) {
      const std::string parent = dirName(cleanPath(requested));
      // Where there is nothing further up, parent is sent empty, and an empty path makes fsList
      // return the starting places. A reply that already shows those places has no parent member.
      reply["parent"] = (parent == requested || parent == ".") ? std::string() : parent;
    }
  }
  // Names on disk need not be UTF-8; the viewer gets U+FFFD for stray bytes.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string formatTime(const timespec& time) {
  tm local{};
  const time_t seconds = time.tv_sec;
  ::localtime_r(&seconds, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = text;
  // Nanoseconds are padded to nine digits and then lose their trailing zeros: 5000000 gives .005.
  // The trim ends because one digit is not zero.
  if (time.tv_nsec > 0) {
    std::snprintf(text, sizeof text, ".%09ld", static_cast<long>(time.tv_nsec));
    std::string fraction = text;
    while (fraction.back() == '0')
      fraction.pop_back();
    out += fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed separately, so minutes is positive: -12600 s gives 210 minutes, written as
  // -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + text;
}

}  // namespace vn::agent::transfer
