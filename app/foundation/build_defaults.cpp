/*
 * Returns two compile-time macros as strings; the #ifndef guards let values given by the build
 * take precedence.
 */
#include "foundation/build_defaults.h"

#ifndef TEMBRIX_DEFAULT_RELAY
#define TEMBRIX_DEFAULT_RELAY ""
#endif
#ifndef TEMBRIX_DEFAULT_ACCESS_KEY
#define TEMBRIX_DEFAULT_ACCESS_KEY ""
#endif

QString BuildDefaults::relay() {
  return QStringLiteral(TEMBRIX_DEFAULT_RELAY);
}

QString BuildDefaults::accessKey() {
  return QStringLiteral(TEMBRIX_DEFAULT_ACCESS_KEY);
}
