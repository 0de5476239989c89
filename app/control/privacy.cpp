#include "control/privacy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {

// The location is the application's own folder: an absolute, clean path that ends in the
// application's name. Without a name Qt gives the shared folder of every program, which stays.
bool ownFolder(const QString& path) {
  const QString app = QCoreApplication::applicationName();
  if (app.isEmpty() || path.isEmpty() || !QDir::isAbsolutePath(path)) return false;
  if (QDir::cleanPath(path) != path) return false;
  return path.endsWith(QLatin1Char('/') + app);
}

// Empties the folder open at `dirFd`, never leaving it through a symbolic link.
bool emptyFolder(int dirFd) {
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat info {};
    if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !emptyFolder(child)) ok = false;
      if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirfd(dir), name, 0) != 0) {
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

QStringList Privacy::items() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  QStringList out;
  // What an embedded web view keeps: cookies, local storage, its own HTTP cache.
  if (ownFolder(data)) out << data + QStringLiteral("/QtWebEngine");
  // URL loading and HTTP caches.
  if (ownFolder(cache)) out << cache;
  return out;
}

void Privacy::wipe() {
  for (const QString& item : items())
    removeTree(item);  // a failure is skipped
}

bool Privacy::removeTree(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat info {};
  if (lstat(native.constData(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return unlink(native.constData()) == 0;
  const int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool emptied = emptyFolder(fd);
  return rmdir(native.constData()) == 0 && emptied;
}
