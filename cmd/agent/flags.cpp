/*
 * Parses the command line against one table, which also feeds the help text. A table row ties a
 * flag's name to a member of Flags through a member pointer, so parseFlags stores values without a
 * branch per flag, and a new flag needs a member and a row. Parsing runs left to right and returns
 * at the first error or help request.
 */
#include "cmd/agent/flags.h"

#include <optional>
#include <string_view>

namespace vn::agent {
namespace {

enum class Kind { Text, Switch };

// Exactly one of the two member pointers is set, and it must match `kind`: parseFlags follows text
// for Text and toggle for Switch without testing for null.
struct FlagDefinition {
  const char* name;
  Kind kind;
  const char* help;
  std::string Flags::*text = nullptr;
  bool Flags::*toggle = nullptr;
};

const FlagDefinition kFlagTable[] = {
    {"relay", Kind::Text, "URL wss:// do relay", &Flags::relay},
    {"listen", Kind::Text, "endereço da interface local", &Flags::listen},
    {"no-browser", Kind::Switch, "não abrir navegador", nullptr, &Flags::noBrowser},
    {"install", Kind::Switch, "instalar neste computador (Windows, como administrador)", nullptr,
     &Flags::install},
    {"uninstall", Kind::Switch, "remover a instalação (Windows)", nullptr, &Flags::uninstall},
    {"from", Kind::Text, "identidade do exe avulso a manter na instalação", &Flags::from},
    {"service", Kind::Switch, "rodar como serviço do Windows", nullptr, &Flags::service},
    {"session", Kind::Switch, "ajudante aberto pelo serviço na sessão do usuário", nullptr, &Flags::session},
    {"update-watchdog", Kind::Switch,
     "vigia da atualização (Windows): volta a versão anterior se a nova não subir", nullptr,
     &Flags::updateWatchdog},
    {"embedded", Kind::Switch,
     "controlado pelo app do computador: segredo em VARNELO_CONTROL_TOKEN, porta livre, encerra quando o "
     "app fecha",
     nullptr, &Flags::embedded},
};

const FlagDefinition* findFlag(std::string_view name) {
  for (const auto& def : kFlagTable) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

std::optional<bool> parseSwitchValue(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Starts from a fresh result, so flags read before the error are back at their defaults.
ParsedFlags usage(std::string error) {
  ParsedFlags parsed;
  parsed.outcome = ParsedFlags::Outcome::Usage;
  parsed.error = std::move(error);
  return parsed;
}

}  // namespace

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and plain words end the flags
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return usage("sintaxe inválida: " + std::string(arg));

    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    // Checked before the table, which has no row for help. Arguments after it are not looked at.
    if (name == "h" || name == "help") {
      parsed.outcome = ParsedFlags::Outcome::Help;
      return parsed;
    }
    const FlagDefinition* def = findFlag(name);
    if (def == nullptr) return usage("flag desconhecida: -" + std::string(name));

    if (def->kind == Kind::Switch) {
      bool on = true;
      // A switch takes its value only after an equals sign. In "-service false" the switch is on,
      // and the plain word "false" then ends the parsing.
      if (value) {
        auto v = parseSwitchValue(*value);
        if (!v) return usage("valor inválido \"" + std::string(*value) + "\" para -" + std::string(name));
        on = *v;
      }
      parsed.flags.*(def->toggle) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return usage("a flag precisa de um valor: -" + std::string(name));
      // Takes the next argument as it stands, even with a leading dash, and moves i past it so
      // that it is not parsed as a flag.
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one counts.
    parsed.flags.*(def->text) = std::string(*value);
  }
  return parsed;
}

std::string flagUsage(const std::string& program) {
  std::string out = "Uso de " + program + ":\n";
  for (const auto& def : kFlagTable) {
    out += "  -";
    out += def.name;
    if (def.kind == Kind::Text) out += " texto";
    out += "\n    \t";
    out += def.help;
    // The default shown comes from the same constant that initialises Flags::listen, so help and
    // behaviour agree.
    if (def.text == &Flags::listen) out += std::string(" (padrão \"") + kDefaultListen + "\")";
    out += "\n";
  }
  return out;
}

bool opensPanel(const Flags& flags) {
  return !flags.noBrowser && !flags.session && !flags.embedded;
}

}  // namespace vn::agent
