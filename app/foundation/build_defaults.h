#pragma once
// The two values a build brings with it. They come from the build configuration (CMake cache
// variables TEMBRIX_DEFAULT_RELAY and TEMBRIX_DEFAULT_ACCESS_KEY), never from the source, and are
// empty unless the packager sets them.

#include <QString>

class BuildDefaults {
 public:
  // The default relay address ("wss://…/remote"), or empty.
  static QString relay();
  // The relay operator's access key (64 lower-case hexadecimal characters), or empty. A secret: never
  // log it or show it unmasked.
  static QString accessKey();
};
