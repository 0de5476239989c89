/*
 * Renders a phase as one fixed word, adding the error text for a failure, as in failed(timeout).
 */
#include "control/phase.h"

QString describe(const Phase& phase) {
  switch (phase.kind) {
    case Phase::Kind::failed:
      return QStringLiteral("failed(%1)").arg(phase.text);
    case Phase::Kind::off:
      return QStringLiteral("off");
    case Phase::Kind::starting:
      return QStringLiteral("starting");
    case Phase::Kind::waiting:
      return QStringLiteral("waiting");
    case Phase::Kind::request:
      return QStringLiteral("request");
    case Phase::Kind::inSession:
      return QStringLiteral("inSession");
  }
  // Reached only when kind holds none of the enumerators; the result is a null string.
  return {};
}
