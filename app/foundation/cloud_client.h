#pragma once
// The one exchange with the cloud HTTP API. Each exchange gets a fresh network session of its own
// (no cookies, no cache, no kept credentials), a 15 s limit and same-origin redirects only, so the
// bearer token never reaches another origin. Plain http is taken only to the loopback address.
// Completions run on the client's thread (the main thread).

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

// What a cloud call fails with. `message` and `unauthorized` are raised by the client itself;
// `platform` carries every other failure (no connection, time-out, a reply that does not decode).
struct APIError {
  enum class Kind { message, unauthorized, platform };
  Kind kind = Kind::platform;
  QString text;

  static APIError message(QString text) { return {Kind::message, std::move(text)}; }
  static APIError unauthorized() { return {Kind::unauthorized, {}}; }
  static APIError platform(QString text) { return {Kind::platform, std::move(text)}; }
};

// A value or an APIError.
template <typename T>
struct Outcome {
  std::optional<T> value;
  APIError error;

  static Outcome success(T v) { return {std::move(v), {}}; }
  static Outcome failure(APIError e) { return {std::nullopt, std::move(e)}; }
  bool ok() const { return value.has_value(); }
};

namespace cloudtext {
inline const QString noServer = QStringLiteral("Servidor não configurado.");
inline const QString aiUnavailable = QStringLiteral("Permissão de IA indisponível.");
inline const QString refused = QStringLiteral("O servidor recusou o pedido.");
}  // namespace cloudtext

class CloudClient : public QObject {
  Q_OBJECT
 public:
  // The user default "relay": its text, or nothing when it is not set.
  using RelaySetting = std::function<std::optional<QString>()>;

  struct Base {
    QUrl url;
    QString text;  // the address as derived, compared by the AI-permission check
  };

  explicit CloudClient(RelaySetting relaySetting, QObject* parent = nullptr);

  // Reads "relay" from the application's QSettings, strictly as text.
  static std::optional<QString> settingsRelay();

  // The API's base: the relay address with its WebSocket scheme turned into HTTP. Nothing when the
  // relay has no usable scheme, or names a clear http server other than the loopback address.
  std::optional<Base> base() const;

  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // `path` is relative to the base, without a leading slash; `bearer`, when given, goes into the
  // Authorization header. `done` always runs later, on this object's thread.
  void exchange(const QString& method, const QString& path, const std::optional<QJsonObject>& body,
                const std::optional<QString>& bearer, std::function<void(Outcome<QByteArray>)> done);

  // The user-facing text of a refused request: the body's "error" with its first letter in upper case.
  static QString refusalText(const QByteArray& body);
  // One path segment, percent-encoded so that an ID cannot step into another path.
  static QString pathSegment(const QString& text);

 private:
  RelaySetting relaySetting_;
  std::chrono::milliseconds timeout_{15000};
};
