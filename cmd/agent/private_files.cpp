/*
 * Makes folders with mode 0700 and replaces files through a synced temporary, so that a reader
 * finds either the old content or the new. Failed system calls come back as an Error with the
 * operation, the path and the system's text. writeFileAtomically does not create the target's
 * folder, which must exist first.
 */
#include "cmd/agent/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vn::agent {
namespace {

Error osError(const std::string& what, int err) {
  return Error{what + ": " + std::strerror(err)};
}

}  // namespace

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; the last two end the upward walk in
// makeFolders.
std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status makeFolders(const std::string& path) {
  if (path.empty()) return success();
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty() && current != "/" && current != ".") {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return osError("mkdir " + current, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return osError("stat " + current, errno);
    missing.push_back(current);
    current = parentFolder(current);
  }
  // The deepest folder was pushed first, so going backwards makes parents before children. EEXIST
  // is accepted because another process may have made the folder meanwhile.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir " + *it, errno);
  }
  return success();
}

Status ensurePrivateFolder(const std::string& path) {
  if (auto made = makeFolders(path); !made) return made;
  struct stat st {};
  // makeFolders uses stat, which follows links; lstat looks at the last component itself, so a
  // link to a folder is refused below.
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Error{"pasta insegura: " + path + " não é uma pasta"};
  if (st.st_uid != ::geteuid()) return Error{"pasta insegura: " + path + " pertence a outro usuário"};
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return osError("chmod " + path, errno);
  return success();
}

Status writeFileAtomically(const std::string& path, std::string_view data) {
  std::string pattern = path + ".XXXXXX";
  // mkostemp opens with O_EXCL and mode 0600; O_NOFOLLOW keeps a planted link from being used.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return osError("create " + path, errno);
  const std::string& tmp = pattern;
  auto fail = [&](const std::string& what) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status(osError(what + " " + tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // A write may take only part of the data; the next round goes on from here.
    written += static_cast<size_t>(n);
  }
  // Synced before the rename, or a crash could leave the final name on incomplete data.
  if (::fsync(fd) != 0) return fail("fsync");
  // fail() is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return osError("close " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return osError("rename " + path, err);
  }
  return success();
}

}  // namespace vn::agent
