#pragma once
// Formatting and checking helpers shared by every window. Stateless, callable from any thread.

#include <QString>
#include <QUrl>
#include <optional>

class Format {
 public:
  // "59 s", "1 min", "1 h 02 min".
  static QString duration(qint64 seconds);
  // The ASCII digits of text, in order, at most `max` of them.
  static QString digits(const QString& text, int max);
  // One blank before every user-perceived character whose index is a positive multiple of `every`.
  static QString grouped(const QString& text, int every);
  // The relay's health probe: its address with the WebSocket scheme turned into HTTP, plus "/health".
  static std::optional<QUrl> healthURL(const QString& relay);
  // A "wss://" address, or a clear "ws://" one only to the loopback address with a port.
  static bool validRelay(const QString& relay);
};
