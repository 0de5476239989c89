/*
 * Sends one HTTP request to the cloud API and turns whatever comes back into an Outcome.
 * exchange() asks base() for the address, builds the request, and on completion sorts the reply:
 * transport failure first, then the AI-permission path, then 401 on account paths, then success or
 * refusal. That order decides which APIError the caller sees, so moving a check changes its
 * meaning. base() calls the relay setting anew on each use, so a changed setting takes effect with
 * the next exchange.
 */
#include "foundation/cloud_client.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QTextBoundaryFinder>

#include "foundation/build_defaults.h"
#include "foundation/records.h"

CloudClient::CloudClient(RelaySetting relaySetting, QObject* parent)
    : QObject(parent), relaySetting_(std::move(relaySetting)) {}

std::optional<QString> CloudClient::settingsRelay() {
  QSettings settings;
  const QVariant value = settings.value(QStringLiteral("relay"));
  // A value of another type counts as not set, so base() takes the build's default.
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

static bool isLoopbackHost(const QString& host) {
  // QUrl::host() gives an IPv6 address without its brackets, hence the bare ::1.
  return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
         host == QLatin1String("::1");
}

std::optional<CloudClient::Base> CloudClient::base() const {
  // Only a missing setting yields the default; text that is set but unusable is kept and leads to
  // no base.
  QString relay = relaySetting_ ? relaySetting_().value_or(BuildDefaults::relay()) : BuildDefaults::relay();
  relay = relay.trimmed();
  static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
  relay.remove(trailingSlashes);
  QString text;
  if (relay.startsWith(QLatin1String("wss://"))) {
    text = QLatin1String("https://") + relay.mid(6);
  } else if (relay.startsWith(QLatin1String("ws://"))) {
    text = QLatin1String("http://") + relay.mid(5);
  } else {
    return std::nullopt;
  }
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  // The bearer token must never travel in the clear beyond this machine.
  if (url.scheme() == QLatin1String("http") && !isLoopbackHost(url.host())) return std::nullopt;
  return Base{url, text};
}

QString CloudClient::pathSegment(const QString& text) {
  // "." and ".." would be folded away by servers and proxies; encode them too.
  if (text == QLatin1String(".") || text == QLatin1String("..")) return QString(text).replace('.', "%2E");
  // Encodes everything but letters, digits and "-._~", so "a/b" becomes "a%2Fb" and stays one
  // segment.
  return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString CloudClient::refusalText(const QByteArray& body) {
  auto json = cloud::parseJson(body);
  if (!json || !json->isObject()) return cloudtext::refused;
  // One non-text value anywhere in the body makes decodeTextMap() fail, so the generic text is
  // used even when "error" itself is text.
  auto map = cloud::decodeTextMap(*json);
  if (!map || !map->contains(QStringLiteral("error"))) return cloudtext::refused;
  const QString reason = map->value(QStringLiteral("error"));
  if (reason.isEmpty()) return reason;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, reason);
  const qsizetype firstEnd = finder.toNextBoundary();
  return reason.left(firstEnd).toUpper() + reason.mid(firstEnd);
}

namespace {

bool isTransportFailure(QNetworkReply* reply) {
  // A status such as 404 sets ContentNotFoundError, 203, which lies above the range tested below,
  // so the caller judges it by its status.
  if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return true;
  const auto error = reply->error();
  // Network-layer errors (1–99) mean the exchange did not complete, even if a status line arrived.
  // A redirect that was refused still leaves a real HTTP answer to judge.
  return error >= 1 && error <= 99 && error != QNetworkReply::InsecureRedirectError &&
         error != QNetworkReply::TooManyRedirectsError;
}

bool startsWithAccountPath(const QString& path) {
  return path.startsWith(QLatin1String("api/devices")) || path.startsWith(QLatin1String("api/me")) ||
         path.startsWith(QLatin1String("api/audit"));
}

}  // namespace

void CloudClient::exchange(const QString& method, const QString& path, const std::optional<QJsonObject>& body,
                           const std::optional<QString>& bearer,
                           std::function<void(Outcome<QByteArray>)> done) {
  const auto base = this->base();
  if (!base) {
    // Queued so that done never runs inside this call; if the client is destroyed first, it does
    // not run at all.
    QMetaObject::invokeMethod(
        this, [done] { done(Outcome<QByteArray>::failure(APIError::message(cloudtext::noServer))); },
        Qt::QueuedConnection);
    return;
  }
  QUrl url = base->url;
  QString basePath = url.path(QUrl::FullyEncoded);
  while (basePath.endsWith(QLatin1Char('/')))
    basePath.chop(1);
  // Base path "/remote" and path "api/me" give "/remote/api/me". The path counts as already
  // encoded; DecodedMode would encode its percent signs again.
  url.setPath(basePath + QLatin1Char('/') + path, QUrl::TolerantMode);

  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(timeout_.count()));
  if (path == QLatin1String("api/me/ai")) request.setRawHeader("Cache-Control", "no-store");
  if (bearer) request.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());
  QByteArray payload;
  if (body) {
    payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  }

  // A session of its own for this one exchange, discarded with it.
  auto* session = new QNetworkAccessManager(this);
  session->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
  QNetworkReply* reply = body ? session->sendCustomRequest(request, method.toLatin1(), payload)
                              : session->sendCustomRequest(request, method.toLatin1());
  connect(reply, &QNetworkReply::finished, this, [reply, session, path, url, done = std::move(done)] {
    // Deferred because the reply, a child of the session, is still emitting this signal.
    session->deleteLater();
    const QByteArray replyBody = reply->isOpen() ? reply->readAll() : QByteArray();
    if (isTransportFailure(reply)) {
      done(Outcome<QByteArray>::failure(APIError::platform(reply->errorString())));
      return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Tested before the 401 rule, because "api/me/ai" also begins with "api/me"; here a 401 means
    // the permission is unavailable, not that the session has ended.
    if (path == QLatin1String("api/me/ai")) {
      // Only a direct 200 from the very address asked counts; a redirected answer does not.
      if (status == 200 && reply->url() == url) {
        done(Outcome<QByteArray>::success(replyBody));
      } else {
        done(Outcome<QByteArray>::failure(APIError::message(cloudtext::aiUnavailable)));
      }
      return;
    }
    if (status == 401 && startsWithAccountPath(path)) {
      done(Outcome<QByteArray>::failure(APIError::unauthorized()));
      return;
    }
    if (status >= 200 && status <= 299) {
      done(Outcome<QByteArray>::success(replyBody));
      return;
    }
    // Reached by the remaining statuses, including a redirect that was not followed and a 401
    // outside the account paths.
    done(Outcome<QByteArray>::failure(APIError::message(refusalText(replyBody))));
  });
}
