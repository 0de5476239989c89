#pragma once
// Removes what web views, URL loading and the window system may leave on disk for this application,
// at every launch and quit. Only the application's own cache and web-data folders, computed from the
// standard locations, are touched; symbolic links inside them are removed, never followed.

#include <QStringList>

class Privacy {
 public:
  // The folders removed, in order; a location that is not the application's own is left out.
  static QStringList items();
  static void wipe();
  // Removes a file, a symbolic link (not what it points to) or a whole folder; false when anything
  // stayed. Exposed for tests.
  static bool removeTree(const QString& path);
};
