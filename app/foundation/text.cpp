#include "foundation/text.h"

#include <QCoreApplication>

// One translation context for the whole application; a QTranslator installed by the shell fills it.
static constexpr const char* kContext = "L";

QString L(const char* key) {
  return QCoreApplication::translate(kContext, key);
}

QString L(const QString& key) {
  return QCoreApplication::translate(kContext, key.toUtf8().constData());
}
