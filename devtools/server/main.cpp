// varnelo-devserver: the loopback relay and cloud API stand-in for development and tests.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devtools/server/cloud.h"
#include "devtools/server/server.h"
#include "internal/base/log.h"

namespace {

// Goes to stdout with exit code 0 for --help, and to stderr with code 2 after an unknown option.
// The defaults named here are set separately in main, so both places must change together.
constexpr const char* kUsage = R"(uso: varnelo-devserver [opções]

  --listen HOST:PORTA     endereço de escuta, só loopback (padrão 127.0.0.1:8787; porta 0 = livre)
  --state ARQUIVO         arquivo JSON do estado (contas, máquinas, registro de acesso)
  --access-key CHAVE      chave de acesso do relay da empresa padrão
  --org NOME              nome da empresa padrão (padrão "Empresa Exemplo")
  --base-path /CAMINHO    prefixo de todas as rotas (ex.: /remote)
  --tls-cert ARQUIVO      cadeia de certificados PEM (com --tls-key: https:// e wss://)
  --tls-key ARQUIVO       chave privada PEM
  --seed-owner E-MAIL     cria a conta de dono (se ainda não existir) e mostra como entrar
  --seed-password SENHA   senha da conta criada por --seed-owner (padrão: sorteada)
  --control               rotas de teste /_devtools/ (falhas, contas, relógio)
)";

// Tries one option at argv[i], in the form "--name value" or "--name=value". The first form moves
// i onto the value, so that the caller's loop steps past it. A missing value ends the process with
// code 2 instead of returning.
bool takeValue(int argc, char** argv, int& i, const char* name, std::string& out) {
  std::string arg = argv[i];
  std::string flag = std::string("--") + name;
  if (arg == flag) {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "falta o valor de %s\n", flag.c_str());
      std::exit(2);
    }
    out = argv[++i];
    return true;
  }
  if (arg.starts_with(flag + "=")) {
    out = arg.substr(flag.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8787", state, accessKey, org = "Empresa Exemplo", basePath, tlsCert, tlsKey,
              seedOwner, seedPassword;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The chain stops at the first option that matches, so one argument fills one variable. A
    // repeated option overwrites its earlier value.
    if (takeValue(argc, argv, i, "listen", listen) || takeValue(argc, argv, i, "state", state) ||
        takeValue(argc, argv, i, "access-key", accessKey) || takeValue(argc, argv, i, "org", org) ||
        takeValue(argc, argv, i, "base-path", basePath) || takeValue(argc, argv, i, "tls-cert", tlsCert) ||
        takeValue(argc, argv, i, "tls-key", tlsKey) || takeValue(argc, argv, i, "seed-owner", seedOwner) ||
        takeValue(argc, argv, i, "seed-password", seedPassword)) {
      continue;
    }
    if (arg == "--control") {
      control = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "opção desconhecida: %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Server::local strips this prefix and then expects a slash, so the prefix must begin with one
  // and not end with one: "remote/" becomes "/remote", and "/" becomes empty, meaning no prefix.
  while (basePath.ends_with("/"))
    basePath.pop_back();
  if (!basePath.empty() && !basePath.starts_with("/")) basePath = "/" + basePath;

  vn::devserver::ServerOptions options;
  // The last colon is the separator, so ::1:8787 splits into ::1 and 8787.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen precisa de HOST:PORTA\n");
    return 2;
  }
  options.host = listen.substr(0, colon);
  try {
    // The range is checked before the cast, which would turn 65536 into 0. Text without digits
    // makes stoi throw, and both cases end in the same handler.
    int port = std::stoi(listen.substr(colon + 1));
    if (port < 0 || port > 65535) throw std::out_of_range("porta");
    options.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    std::fprintf(stderr, "porta inválida em --listen\n");
    return 2;
  }
  options.tlsCert = tlsCert;
  options.tlsKey = tlsKey;
  options.basePath = basePath;
  options.control = control;

  vn::devserver::Cloud cloud({state, org, accessKey, 30, 24});
  if (auto loaded = cloud.load(); !loaded) {
    vn::log::printf("%s", loaded.error().text.c_str());
    return 1;
  }

  if (!seedOwner.empty()) {
    nlohmann::json fields = {{"email", seedOwner}, {"role", "dono"},         {"org", org},
                             {"aiAllowed", true},  {"totpConfirmed", false}, {"password", seedPassword}};
    auto created = cloud.createAccountIfMissing(fields);
    if (!created) {
      vn::log::printf("%s", created.error().text.c_str());
      return 1;
    }
    // An empty password in the result is what tells an existing account from a new one.
    if (created->password.empty()) {
      std::printf("DEVSERVER_SEED %s já existe; nada mudou\n", created->account.email.c_str());
    } else {
      std::printf(
          "DEVSERVER_SEED conta de dono criada\n"
          "  e-mail:       %s\n"
          "  senha:        %s\n"
          "  empresa:      %s\n"
          "  segredo TOTP: %s\n"
          "  otpauth:      %s\n",
          created->account.email.c_str(), created->password.c_str(), created->account.org.c_str(),
          created->account.totpSecret.c_str(), created->uri.c_str());
    }
    // Stdout is buffered when it goes to a pipe, and runServer blocks; without the flush a waiting
    // parent process would not see these lines.
    std::fflush(stdout);
  }

  // Blocks until the server is told to stop. A failure to start gives exit code 1.
  if (auto ran = vn::devserver::runServer(options, cloud); !ran) {
    vn::log::printf("%s", ran.error().text.c_str());
    return 1;
  }
  return 0;
}
