#include "control/agent_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStringDecoder>

namespace {

const QString kListenPrefix = QStringLiteral("VARNELO_LISTEN ");

// 32 random bytes as 64 lower-case hexadecimal digits, new for each run of the application.
QString makeToken() {
  // The system generator draws from the kernel's cryptographic source.
  quint32 words[8] = {};
  QRandomGenerator::system()->fillRange(words);
  const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
  return QString::fromLatin1(bytes.toHex());
}

// Keeps nothing: no exchange with the agent carries a cookie from an earlier one.
class NoCookies final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

QString upperFirst(const QString& text) {
  if (text.isEmpty()) return text;
  // The first user-perceived letter, which may be a surrogate pair.
  const int length = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return text.left(length).toUpper() + text.mid(length);
}

QString textMember(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

}  // namespace

struct AgentController::Launch {
  QPointer<QProcess> process;
  QByteArray output;
  QTimer limit;
  std::vector<std::function<void(AgentLaunch)>> waiters;
};

AgentController& AgentController::shared() {
  static AgentController* instance = new AgentController();
  return *instance;
}

AgentController::AgentController(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      token_(makeToken()),
      network_(new QNetworkAccessManager(this)) {
  network_->setCookieJar(new NoCookies(network_));
  // The token goes to the agent's loopback port directly, never through a proxy.
  network_->setProxy(QNetworkProxy::NoProxy);
  network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  pollTimer_.setSingleShot(true);
  connect(&pollTimer_, &QTimer::timeout, this, [this] {
    if (pollActive_) pollOnce();
  });
}

AgentController::~AgentController() {
  cancelPolling();
  launch_.reset();
  // Only controllers of tests end: their agents go with them, reaped here.
  for (QProcess* process : findChildren<QProcess*>()) {
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) continue;
    process->kill();
    process->waitForFinished(2000);
  }
}

QString AgentController::agentPath() const {
  if (!options_.agentPath.isEmpty()) return options_.agentPath;
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("varnelo-agent"));
}

qint64 AgentController::agentPid() const {
  return process_ ? process_->processId() : 0;
}

bool AgentController::agentRunning() const {
  return process_ && process_->state() != QProcess::NotRunning;
}

// ---- the process ---------------------------------------------------------------------------------

void AgentController::ensureRunning(QObject* context, std::function<void(AgentLaunch)> done) {
  QPointer<QObject> guard(context);
  auto deliver = [guard, hasContext = context != nullptr, done = std::move(done)](AgentLaunch outcome) {
    if (hasContext && !guard) return;
    done(std::move(outcome));
  };

  if (base_ && agentRunning()) {
    QTimer::singleShot(0, this, [deliver, base = *base_] { deliver({base, {}}); });
    return;
  }
  // One launch at a time: later callers wait for the one already under way.
  if (launch_) {
    launch_->waiters.push_back(std::move(deliver));
    return;
  }
  if (shutDown_) {
    QTimer::singleShot(0, this, [deliver] { deliver({std::nullopt, AgentError::missing}); });
    return;
  }

  const QString path = agentPath();
  const QFileInfo info(path);
  if (!info.isFile() || !info.isExecutable()) {
    QTimer::singleShot(0, this, [deliver] { deliver({std::nullopt, AgentError::missing}); });
    return;
  }

  // Whatever ran before is of no further use: its address is gone, and two agents must not share
  // this computer.
  if (process_) retire(process_);
  process_ = nullptr;
  base_.reset();

  auto* process = new QProcess(this);
  process->setProgram(path);
  process->setArguments({QStringLiteral("-embedded")});
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("VARNELO_CONTROL_TOKEN"), token_);
  process->setProcessEnvironment(environment);
  process->setStandardErrorFile(QProcess::nullDevice());
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setReadChannel(QProcess::StandardOutput);

  launch_ = std::make_unique<Launch>();
  launch_->process = process;
  launch_->waiters.push_back(std::move(deliver));
  launch_->limit.setSingleShot(true);
  connect(&launch_->limit, &QTimer::timeout, this, [this, process] {
    finishLaunch(process, {std::nullopt, AgentError::timeout});
  });

  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { onOutput(process); });
  connect(process, &QProcess::readChannelFinished, this, [this, process] {
    finishLaunch(process, {std::nullopt, AgentError::missing});
  });
  connect(process, &QProcess::finished, this, [this, process] { onEnded(process); });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      finishLaunch(process, {std::nullopt, AgentError::launch});
      if (process_ == process) process_ = nullptr;
      process->deleteLater();
    }
  });

  process_ = process;
  launch_->limit.start(options_.listenLimit);
  process->start(QIODevice::ReadWrite);
}

void AgentController::onOutput(QProcess* process) {
  const QByteArray chunk = process->readAllStandardOutput();
  if (!launch_ || launch_->process != process) return;  // after the line: read and dropped
  launch_->output += chunk;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(launch_->output);
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (!line.startsWith(kListenPrefix)) continue;
    const QString address = line.mid(kListenPrefix.size());
    const QUrl url(QStringLiteral("http://") + address + QStringLiteral("/"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0) {
      finishLaunch(process, {std::nullopt, AgentError::missing});
    } else {
      finishLaunch(process, {url, {}});
    }
    return;
  }
}

void AgentController::finishLaunch(QProcess* process, AgentLaunch outcome) {
  if (!launch_ || launch_->process != process) return;
  std::unique_ptr<Launch> launch = std::move(launch_);
  launch->limit.stop();
  if (outcome.ok()) {
    base_ = outcome.base;
  } else if (process_ == process) {
    // The launch gave us no address, so this process can never be driven: stop it rather than leave
    // an unreachable agent running beside the next one.
    retire(process);
    process_ = nullptr;
  }
  for (auto& waiter : launch->waiters)
    waiter(outcome);
}

void AgentController::onEnded(QProcess* process) {
  finishLaunch(process, {std::nullopt, AgentError::missing});
  if (process == process_) {
    // Its port may be anybody's now.
    base_.reset();
  } else {
    process->deleteLater();
  }
}

void AgentController::retire(QProcess* process) {
  if (!process) return;
  if (process == process_) base_.reset();
  process->disconnect(this);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->closeWriteChannel();
  process->terminate();
  QTimer::singleShot(options_.terminateGrace, process, [process] {
    if (process->state() != QProcess::NotRunning) process->kill();
  });
}

void AgentController::shutdown() {
  shutDown_ = true;
  cancelPolling();
  QProcess* process = process_;
  if (!process) return;
  process->closeWriteChannel();
  if (process->state() == QProcess::NotRunning) return;
  QTimer::singleShot(options_.terminateGrace, process, [process] {
    if (process->state() != QProcess::NotRunning) process->terminate();
  });
}

// ---- HTTP ------------------------------------------------------------------------------------------

QNetworkReply* AgentController::request(const QString& route, const QByteArray& method,
                                        const std::optional<QByteArray>& body, ReplyHandler handler) {
  if (!base_) {
    QTimer::singleShot(0, this, [handler] { handler(Reply{}); });
    return nullptr;
  }
  QNetworkRequest request(base_->resolved(QUrl(route)));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setTransferTimeout(static_cast<int>(options_.requestLimit.count()));
  request.setRawHeader("X-Varnelo-Token", token_.toLatin1());
  if (body) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  QNetworkReply* reply = network_->sendCustomRequest(request, method, body.value_or(QByteArray()));
  connect(reply, &QNetworkReply::finished, this, [reply, handler = std::move(handler)] {
    reply->deleteLater();
    Reply answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    answer.transportOk = status.isValid() && reply->error() != QNetworkReply::OperationCanceledError &&
                         reply->error() != QNetworkReply::TimeoutError;
    answer.status = status.isValid() ? status.toInt() : 0;
    if (reply->isReadable()) answer.body = reply->readAll();
    handler(answer);
  });
  return reply;
}

void AgentController::prepare() {
  if (pollActive_) return;
  ensureRunning(this, [this](AgentLaunch launch) {
    if (launch.ok()) startPolling();
  });
}

void AgentController::start(const QString& relay, const QString& accessKey) {
  setPhase(Phase::starting());
  setNeedsPermission(false);
  const quint64 intent = ++intent_;
  const QByteArray body =
      QJsonDocument(QJsonObject{{QStringLiteral("relay"), relay}, {QStringLiteral("accessKey"), accessKey}})
          .toJson(QJsonDocument::Compact);
  ensureRunning(this, [this, intent, body](AgentLaunch launch) {
    if (intent != intent_) return;  // switched off (or started again) meanwhile
    if (!launch.ok()) {
      fail(agenttext::unresponsive);
      return;
    }
    request(QStringLiteral("api/start"), "POST", body, [this, intent](const Reply& reply) {
      if (intent != intent_) return;
      if (!reply.transportOk) {
        fail(agenttext::unresponsive);
      } else if (reply.status == 204) {
        startPolling();
      } else {
        const QString reason = QString::fromUtf8(reply.body).trimmed();
        fail(reason.isEmpty() ? agenttext::startRefused : reason);
      }
    });
  });
}

void AgentController::stop() {
  const quint64 intent = ++intent_;
  if (!base_ || !agentRunning()) {
    setPhase(Phase::off());
    return;
  }
  // "Off" is shown once the agent has said it stopped; an agent that cannot say so is ended, and
  // "off" follows its exit.
  QPointer<QProcess> process = process_;
  request(QStringLiteral("api/stop"), "POST", std::nullopt, [this, intent, process](const Reply& reply) {
    if (reply.transportOk && reply.status == 204) {
      if (intent == intent_) setPhase(Phase::off());
      return;
    }
    if (!process || process->state() == QProcess::NotRunning) {
      if (intent == intent_) setPhase(Phase::off());
      return;
    }
    // A start (or another stop) since then decides instead; ending the agent now would undo it.
    if (intent != intent_) return;
    if (process == process_) {
      process_ = nullptr;
      base_.reset();
      cancelPolling();
    }
    retire(process);
    connect(process, &QProcess::finished, this, [this, intent] {
      if (intent == intent_) setPhase(Phase::off());
    });
  });
}

void AgentController::answer(bool allow) {
  if (!base_) return;
  const QByteArray body =
      QJsonDocument(QJsonObject{{QStringLiteral("allow"), allow}}).toJson(QJsonDocument::Compact);
  request(QStringLiteral("api/approve"), "POST", body, [](const Reply&) {});
}

void AgentController::newPassword() {
  ensureRunning(this, [this](AgentLaunch launch) {
    if (!launch.ok()) return;
    request(QStringLiteral("api/new-password"), "POST", std::nullopt, [this](const Reply& reply) {
      if (reply.transportOk && reply.status != 204) {
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString reason = utf8.decode(reply.body);
        fail(utf8.hasError() ? agenttext::passwordRefused : reason);
      }
      startPolling();
    });
  });
}

// ---- polling ---------------------------------------------------------------------------------------

void AgentController::startPolling() {
  cancelPolling();
  if (shutDown_) return;
  pollActive_ = true;
  pollOnce();
}

void AgentController::cancelPolling() {
  pollActive_ = false;
  ++pollGeneration_;
  pollTimer_.stop();
  if (pollReply_ && pollReply_->isRunning()) pollReply_->abort();
}

void AgentController::pollOnce() {
  const quint64 generation = pollGeneration_;
  refresh([this, generation] {
    if (generation != pollGeneration_ || !pollActive_) return;
    pollTimer_.start(options_.pollInterval);
  });
}

void AgentController::refresh(std::function<void()> done) {
  if (!base_) {
    QTimer::singleShot(0, this, std::move(done));
    return;
  }
  const QUrl askedBase = *base_;
  pollReply_ = request(QStringLiteral("api/status"), "GET", std::nullopt,
                       [this, askedBase, done = std::move(done)](const Reply& reply) {
                         // An answer from an agent that has since been replaced tells nothing.
                         if (reply.transportOk && reply.status == 200 && base_ == askedBase)
                           apply(reply.body);
                         done();
                       });
}

void AgentController::apply(const QByteArray& statusBody) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(statusBody, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return;
  const QJsonObject status = document.object();
  const QString action = textMember(status, "action");
  const QString failure = textMember(status, "error");
  setComputerID(textMember(status, "id"));
  setCode(textMember(status, "code"));

  if (action == QLatin1String("conectando")) {
    setPhase(Phase::starting());
  } else if (action == QLatin1String("pronto")) {
    setPhase(Phase::waiting());
  } else if (action == QStringLiteral("em sessão")) {
    setPhase(Phase::inSession());
  } else if (action == QLatin1String("pedido")) {
    if (!phase_.is(Phase::Kind::request)) {
      setPhase(Phase::request());
      emit attentionRequested();
    }
  } else if (action == QLatin1String("desconectado")) {
    fail(failure.isEmpty() ? agenttext::connectionLost : failure);
  } else if (action == QLatin1String("parado")) {
    if (!phase_.is(Phase::Kind::failed)) setPhase(Phase::off());
  }

  if (!failure.isEmpty() && (action == QStringLiteral("em sessão") || action == QLatin1String("pronto")))
    setNeedsPermission(failure.contains(QLatin1String("autorize"), Qt::CaseInsensitive));
}

void AgentController::fail(const QString& text) {
  const bool permission = text.contains(QLatin1String("autorize"), Qt::CaseInsensitive);
  setNeedsPermission(permission);
  setPhase(Phase::failed(permission ? agenttext::permission : upperFirst(text)));
}

// ---- published state -------------------------------------------------------------------------------

void AgentController::setPhase(Phase phase) {
  if (phase == phase_) return;
  phase_ = std::move(phase);
  emit phaseChanged();
}

void AgentController::setComputerID(const QString& id) {
  if (id == computerID_) return;
  computerID_ = id;
  emit computerIDChanged();
}

void AgentController::setCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  emit codeChanged();
}

void AgentController::setNeedsPermission(bool needs) {
  if (needs == needsPermission_) return;
  needsPermission_ = needs;
  emit needsPermissionChanged();
}
