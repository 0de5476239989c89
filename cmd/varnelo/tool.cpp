#include "cmd/varnelo/tool.h"

#include "cmd/varnelo/account.h"
#include "cmd/varnelo/command_line.h"
#include "cmd/varnelo/daemon.h"
#include "cmd/varnelo/launcher.h"
#include "cmd/varnelo/terminal.h"
#include "internal/cli/json_text.h"
#include "internal/cli/paths.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;
using cli::isTrue;
using cli::Json;
using cli::stringField;

int fail(Io& io, const std::string& text) {
  return finish(io, cli::failure(text));
}

int cmdLogin(Io& io) {
  std::string relay = relayUrl(io.env);
  if (relay.empty()) return fail(io, "servidor não configurado: defina VARNELO_RELAY");
  std::string base = apiBase(relay);
  LineReader input(io.inputFd);
  *io.err << "E-mail: ";
  io.err->flush();
  std::string email = trimmed(input.readLine());
  std::string password = readSecretLine(input, *io.err, "Senha: ", /*promptAlways=*/true);

  auto login =
      apiCall(io.http, {"POST", base, "api/auth/login", "", Json{{"email", email}, {"password", password}}});
  if (!login) return fail(io, login.error().text);
  auto flag = [&](const char* name) { return login->is_object() && isTrue(*login, name); };
  bool setup = flag("setup");
  bool canSkip = flag("canSkipSetup");
  std::string ticket;
  if (login->is_object() && login->contains("ticket") && (*login)["ticket"].is_string())
    ticket = (*login)["ticket"].get<std::string>();
  if (setup && !canSkip)
    return fail(io, "configure o autenticador no aplicativo antes de entrar pela linha de comando");
  std::string code;
  if (!setup) {
    *io.err << "Código do autenticador (6 números): ";
    io.err->flush();
    code = trimmed(input.readLine());
  }

  auto verify = apiCall(io.http, {"POST", base, "api/auth/verify", "",
                                  Json{{"code", code}, {"skipSetup", canSkip}, {"ticket", ticket}}});
  if (!verify) return fail(io, verify.error().text);
  // Keys are matched without regard to case, as the server may spell them either way.
  auto field = [&](std::string_view name) {
    if (!verify->is_object()) return std::string();
    for (auto it = verify->begin(); it != verify->end(); ++it) {
      const std::string& key = it.key();
      if (key.size() != name.size() || !it->is_string()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size() && same; ++i)
        same = std::tolower(key[i]) == std::tolower(name[i]);
      if (same) return it->get<std::string>();
    }
    return std::string();
  };
  SavedSession session{relay, field("token"), field("email"), field("org")};
  if (session.token.empty()) return fail(io, "resposta inválida do servidor");
  if (auto saved = saveSession(io.env, session); !saved)
    return fail(io, "não foi possível gravar a sessão: " + saved.error().text);
  return finish(io,
                Json{{"email", session.email}, {"ok", true}, {"org", session.org}, {"validade", "30 dias"}});
}

int cmdLogout(Io& io) {
  if (auto session = loadSession(io.env)) {
    // The local sign-out counts even when the cloud cannot be told.
    [[maybe_unused]] auto ignored =
        apiCall(io.http, {"POST", apiBase(session->relay), "api/auth/logout", session->token});
  }
  if (auto removed = deleteSession(io.env); !removed) return fail(io, removed.error().text);
  return finish(io, Json{{"ok", true}});
}

int cmdMachines(Io& io) {
  auto session = loadSession(io.env);
  if (!session) return fail(io, session.error().text);
  auto machines = apiCall(io.http, {"GET", apiBase(session->relay), "api/devices", session->token});
  if (!machines) return fail(io, machines.error().text);
  return finish(io, Json{{"empresa", session->org}, {"maquinas", *machines}, {"ok", true}});
}

int cmdConnect(Io& io, const Invocation& inv, const Router& router) {
  std::string id = onlyDigits(inv.machineId);
  if (id.size() != 12) return fail(io, "ID inválido: são 12 números");
  auto session = loadSession(io.env);
  if (!session) return fail(io, session.error().text);
  const std::string socket = cli::socketPath(io.env);
  if (auto status = router.exchangeAt(socket, 2s, cli::Request{.cmd = cli::cmd::kStatus})) {
    // A daemon answers here. Only one whose session has ended makes way (it only lingers so that
    // its outcome can be read); any other one, even one that refuses for lack of AI permission,
    // keeps a live session that must stay reachable for desconectar.
    std::string state = stringField(*status, cli::key::kState);
    if (state != "encerrado" && state != "falhou") {
      std::string existing = stringField(*status, cli::key::kId);
      return fail(io, "já existe uma sessão aberta" + (existing.empty() ? "" : " (ID " + existing + ")") +
                          ": use varnelo desconectar antes");
    }
    router.exchangeAt(socket, 2s, cli::Request{.cmd = cli::cmd::kDisconnect});
    io.clock->sleepFor(300ms);
    // The new daemon starts only once the old one has let go of the socket and of the log.
    const auto deadline = io.clock->now() + 10s;
    while (router.exchangeAt(socket, 2s, cli::Request{.cmd = cli::cmd::kStatus})) {
      if (io.clock->now() >= deadline)
        return fail(io, "a sessão anterior ainda não terminou: tente de novo em instantes");
      io.clock->sleepFor(100ms);
    }
  }
  LineReader input(io.inputFd);
  std::string password = onlyDigits(readSecretLine(input, *io.err, "Senha da máquina: ", false));
  if (password.size() != 8) return fail(io, "senha inválida: são 8 números");
  return finish(io, launchSession(io, router, {id, password, *session}));
}

}  // namespace

int finish(Io& io, const Json& answer) {
  *io.out << cli::prettyJson(answer) << "\n";
  io.out->flush();
  return isTrue(answer, cli::key::kOk) ? 0 : 1;
}

int runTool(const std::vector<std::string>& args, Io& io) {
  auto parsed = parseCommandLine(args, io.cwd, io.env);
  if (std::holds_alternative<UsageError>(parsed)) {
    *io.err << usageText();
    io.err->flush();
    return 2;
  }
  if (auto* error = std::get_if<ArgumentError>(&parsed)) return fail(io, error->text);
  const Invocation& inv = std::get<Invocation>(parsed);

  Router router{io.env, io.clock, io.exchange};
  switch (inv.command) {
    case Command::Version:
      return finish(io, Json{{"ok", true}, {cli::key::kVersion, kVersion}});
    case Command::Login:
      return cmdLogin(io);
    case Command::Logout:
      return cmdLogout(io);
    case Command::Machines:
      return cmdMachines(io);
    case Command::Connect:
      return cmdConnect(io, inv, router);
    case Command::SessionDaemon:
      return runDaemon(inv.machineId, io);
    case Command::Screenshot:
      if (inv.defaultScreenshotPath) {
        // The default file lives in the per-user private folder; one that is not ours (another
        // user may have made it in a shared temporary folder) gets nothing written into it.
        if (auto made = cli::ensurePrivateDir(cli::userTempDir(io.env), io.env.uid); !made)
          return fail(io, made.error().text);
      }
      return finish(io, screenshot(router, inv.stillMs, inv.request));
    default:
      break;
  }
  if (inv.destination == Destination::Routed) return finish(io, route(router, inv.deadline, inv.request));
  if (!inv.sessao.empty()) {
    // Only the daemon serves these, and it holds one machine: a command meant for another one
    // must not reach it.
    auto status = router.exchangeAt(cli::socketPath(io.env), 2s, cli::Request{.cmd = cli::cmd::kStatus});
    if (status) {
      std::string id = onlyDigits(stringField(*status, cli::key::kId));
      if (id != inv.sessao)
        return fail(io, "a sessão aberta é com outro computador (ID " + (id.empty() ? "desconhecido" : id) +
                            "), não com " + inv.sessao);
    }
  }
  return finish(io, askDaemon(router, inv.deadline, inv.request));
}

}  // namespace vn::varnelo
