/*
 * Takes requests from a local socket and finds the open session that is to answer each one. The
 * socket's handler posts a request to this object's thread, where dispatch narrows the registry's
 * sessions to the live ones that match the wanted ID. An ordinary command goes to the single
 * match. A status request instead asks the matches for permission one after another through
 * checkNext, with a shared StatusCheck carrying the progress from callback to callback. The answer
 * travels back through the reply object of its connection.
 */
#include "sessionwindow/cli_server.h"

#include <QChar>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include "internal/base/log.h"
#include "internal/cli/paths.h"
#include "internal/cli/request.h"
#include "internal/cli/socket.h"

using vn::cli::Json;
namespace key = vn::cli::key;

namespace {

constexpr char kSwitchedOffText[] =
    "o acesso da linha de comando está desligado nos Ajustes do Tembrix Remote (Linha de comando)";
constexpr char kNoSessionText[] = "nenhuma sessão aberta no app";
constexpr char kSeveralSessionsText[] = "há mais de uma sessão aberta: escolha com --sessao <ID>";

std::string stringField(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The numeric characters of a machine ID as typed, so that "123-456 789 012" and "123456789012"
// name the same session.
std::string numericCharacters(const std::string& text) {
  // Worked on as UTF-32, so that a character made of two UTF-16 units is tested as a whole.
  std::u32string digits;
  for (char32_t c : QString::fromStdString(text).toStdU32String())
    if (QChar::isNumber(c)) digits += c;
  return QString::fromStdU32String(digits).toStdString();
}

// A callback that runs `fallback` (later, on `context`'s thread) when every copy of it is
// dropped uncalled, so that a session closing mid-question cannot stall the answer.
template <typename T>
std::function<void(T)> calledOnce(QObject* context, std::function<void(T)> then, T fallback) {
  // Shared by all copies of the returned function, so its destructor runs only when the last copy
  // is gone.
  struct State {
    QPointer<QObject> context;
    std::function<void(T)> then;
    T fallback;
    bool called = false;
    ~State() {
      if (called || !context) return;
      // Queued because the last copy may be dropped in the middle of a session's destruction;
      // `then` should not run inside that.
      QMetaObject::invokeMethod(
          context, [then = std::move(then), fallback = std::move(fallback)] { then(fallback); },
          Qt::QueuedConnection);
    }
  };
  auto state = std::make_shared<State>();
  state->context = context;
  state->then = std::move(then);
  state->fallback = std::move(fallback);
  return [state](T value) {
    if (state->called) return;
    // Marked before the call, so that a second call from inside `then` is ignored and the
    // destructor adds no fallback.
    state->called = true;
    state->then(std::move(value));
  };
}

}  // namespace

Json cliPermissionDenied() {
  static const Json answer = {
      {key::kOk, false},
      {key::kSwitchedOff, true},
      {key::kError, "O controle por IA exige autorização ativa da sua conta na nuvem."}};
  return answer;
}

// Holds sessions weakly, as one may close between two questions; `next` is the candidate to ask
// next.
struct CLIServer::StatusCheck {
  std::vector<std::weak_ptr<CLISession>> candidates;
  std::size_t next = 0;
  std::vector<std::weak_ptr<CLISession>> allowed;
  std::function<void(Json)> done;
};

CLIServer::CLIServer(CLIRegistry registry, vn::cli::Env env, CLIServerOptions options, QObject* parent)
    : QObject(parent), registry_(std::move(registry)), env_(std::move(env)), options_(options) {}

CLIServer::~CLIServer() {
  stop();
}

void CLIServer::start() {
  if (server_) return;
  std::string path = vn::cli::appSocketPath(env_);
  if (auto folder = vn::cli::ensureAppSocketFolder(path, env_); !folder) {
    vn::log::printf("linha de comando desligada: %s", folder.error().text.c_str());
    return;
  }
  vn::cli::ServerOptions options;
  options.framing = vn::cli::RequestFraming::Line;
  options.readLimit = options_.readLimit;
  options.maxConnections = options_.maxConnections;
  options.maxPathBytes = vn::cli::kMaxAppSocketPathBytes;
  options.existingFile = vn::cli::ExistingFile::ReplaceStaleSocket;
  options.allowedUid = env_.uid;
  options.threadName = "varnelo-cli";
  QPointer<CLIServer> self(this);
  auto server = vn::cli::SocketServer::listen(
      path, vn::cli::AsyncRequestHandler([self](Json request, std::shared_ptr<vn::cli::Reply> reply) {
        // Dropped with the reply (closing the connection) if the bridge is gone before it runs.
        QMetaObject::invokeMethod(
            self.data(),
            [self, request = std::move(request), reply] {
              // Checked again here, on the main thread, since the object may have gone after the
              // call was posted.
              if (self) self->dispatch(request, [reply](Json answer) { (*reply)(std::move(answer)); });
            },
            Qt::QueuedConnection);
      }),
      options);
  if (!server) {
    vn::log::printf("linha de comando desligada: %s", server.error().text.c_str());
    return;
  }
  // Set only after listening succeeded, so listening() stays false after a failure and start() can
  // be tried again.
  server_ = std::move(*server);
  path_ = path;
}

// The path is kept, so path() still names the last socket after closing.
void CLIServer::stop() {
  if (!server_) return;
  server_->stop();
  server_.reset();
}

void CLIServer::dispatch(const Json& request, std::function<void(Json)> done) {
  // A registry without an `enabled` function counts as switched on.
  if (registry_.enabled && !registry_.enabled()) {
    done(Json{{key::kOk, false}, {key::kSwitchedOff, true}, {key::kError, kSwitchedOffText}});
    return;
  }
  const std::string command = stringField(request, "cmd");
  // Empty when no ID was sent or it holds no numeric characters; every live session then matches.
  const std::string wanted = numericCharacters(stringField(request, "sessao"));

  std::vector<std::weak_ptr<CLISession>> candidates;
  std::shared_ptr<CLISession> only;
  for (const auto& entry :
       registry_.sessions ? registry_.sessions() : std::vector<std::weak_ptr<CLISession>>{}) {
    auto session = entry.lock();
    if (!session || !session->isLiveForCLI()) continue;
    if (!wanted.empty() && session->computerID() != wanted) continue;
    candidates.push_back(session);
    // A strong reference, which keeps the session alive through the cliCommand call below.
    only = session;
  }

  if (candidates.empty()) {
    std::string text = wanted.empty() ? kNoSessionText : std::string(kNoSessionText) + " com o ID " + wanted;
    done(Json{{key::kOk, false}, {key::kNoSession, true}, {key::kError, text}});
    return;
  }
  // Status may cover several sessions; any other command needs exactly one, so it is not run on a
  // session picked by chance.
  if (command != vn::cli::cmd::kStatus) {
    if (candidates.size() > 1) {
      done(vn::cli::failure(kSeveralSessionsText));
      return;
    }
    only->cliCommand(request, std::move(done));
    return;
  }
  auto check = std::make_shared<StatusCheck>();
  check->candidates = std::move(candidates);
  check->done = std::move(done);
  checkNext(std::move(check));
}

void CLIServer::checkNext(std::shared_ptr<StatusCheck> check) {
  // One permission question at a time, in registration order.
  while (check->next < check->candidates.size()) {
    // Advanced before the question, because the answer may come at once and call checkNext again
    // from inside allowsCLI.
    std::weak_ptr<CLISession> candidate = check->candidates[check->next++];
    auto session = candidate.lock();
    if (!session) continue;
    // If the session closes with the question open, the wrapper delivers a refusal later and the
    // round goes on to the next candidate.
    session->allowsCLI(calledOnce<bool>(
        this,
        [self = QPointer<CLIServer>(this), check, candidate](bool allowed) {
          if (!self) return;
          if (allowed) check->allowed.push_back(candidate);
          self->checkNext(check);
        },
        false));
    // The loop only skips closed sessions; after a question, the callback carries on.
    return;
  }

  Json statuses = Json::array();
  for (const auto& entry : check->allowed)
    if (auto session = entry.lock()) statuses.push_back(session->cliStatus());
  // Also reached when the sessions that agreed have closed in the meantime.
  if (statuses.empty()) {
    check->done(cliPermissionDenied());
    return;
  }
  Json answer = Json::object();
  // A single session's fields are copied to the top level as well as listed under kSessions; with
  // several, a hint to choose takes their place.
  if (statuses.size() == 1) {
    for (const auto& [name, value] : statuses[0].items())
      answer[name] = value;
  } else {
    answer[key::kHint] = kSeveralSessionsText;
  }
  // Written after the copied fields, so that a field of the same name cannot replace it.
  answer[key::kOk] = true;
  answer[key::kSessions] = std::move(statuses);
  check->done(std::move(answer));
}
