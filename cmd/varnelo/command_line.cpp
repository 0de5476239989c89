/*
 * Turns the words after the program name into an Invocation, a UsageError or an ArgumentError.
 * parseCommandLine checks the session ID, looks up the command word, splits the rest into
 * positional words and flags, and fills the request in one switch. Two local helpers set where a
 * command runs: routed puts the session ID into the request, daemonOnly keeps it beside the
 * request. Numbers are checked for form only; limits that depend on the remote screen are left to
 * whoever serves the request.
 */
#include "cmd/varnelo/command_line.h"

#include <array>
#include <charconv>
#include <optional>

#include "cmd/varnelo/keys.h"
#include "cmd/varnelo/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/paths.h"

namespace vn::varnelo {
namespace {

using namespace std::chrono_literals;

struct Word {
  std::string_view word;
  Command command;
};

// The array size is written out, so a new row needs a higher count. lookup takes the first match,
// so a spelling must appear once only. Accented spellings need rows of their own because the
// comparison is by bytes. "list" means the machine list, while "ls" lists a remote folder.
constexpr std::array<Word, 43> kWords = {{
    {"login", Command::Login},
    {"logout", Command::Logout},
    {"maquinas", Command::Machines},
    {"máquinas", Command::Machines},
    {"machines", Command::Machines},
    {"list", Command::Machines},
    {"conectar", Command::Connect},
    {"connect", Command::Connect},
    {"__sessao", Command::SessionDaemon},
    {"tela", Command::Screenshot},
    {"screenshot", Command::Screenshot},
    {"clicar", Command::Click},
    {"click", Command::Click},
    {"mover", Command::Move},
    {"move", Command::Move},
    {"digitar", Command::Type},
    {"type", Command::Type},
    {"tecla", Command::Key},
    {"key", Command::Key},
    {"keys", Command::Key},
    {"rolar", Command::Scroll},
    {"scroll", Command::Scroll},
    {"clipboard", Command::Clipboard},
    {"transferencia", Command::Clipboard},
    {"transferência", Command::Clipboard},
    {"area-de-transferencia", Command::Clipboard},
    {"status", Command::Status},
    {"enviar", Command::Send},
    {"send", Command::Send},
    {"upload", Command::Send},
    {"baixar", Command::Download},
    {"download", Command::Download},
    {"get", Command::Download},
    {"arquivos", Command::List},
    {"files", Command::List},
    {"ls", Command::List},
    {"chat", Command::Chat},
    {"mensagem", Command::Chat},
    {"monitor", Command::Monitor},
    {"desconectar", Command::Disconnect},
    {"disconnect", Command::Disconnect},
    {"versao", Command::Version},
    {"version", Command::Version},
}};

// The match is exact and case-sensitive, so "Login" finds nothing and ends as a usage error.
std::optional<Command> lookup(std::string_view word) {
  if (word == "--version") return Command::Version;
  for (const auto& entry : kWords)
    if (entry.word == word) return entry.command;
  return std::nullopt;
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The separator goes only between words: "a" and "b" with " " give "a b", and no words give an
// empty string.
std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

// A signed decimal integer with white space around it allowed.
std::optional<int64_t> parseInteger(std::string_view text) {
  text = trimSpace(text);
  // from_chars accepts a minus but no plus, so one plus is removed by hand. A second sign is
  // refused here, or "+-5" would be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12px" stops at the p and an empty text has no digits, so
  // both fail, as does a value outside int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ArgumentError invalidNumber(const std::string& argument) {
  return ArgumentError{"número inválido: " + cli::quote(argument)};
}

// The milliseconds of --esperar/--wait among the arguments (the last one wins), 0 for none.
std::variant<int, ArgumentError> stillTime(const std::vector<std::string>& args) {
  int still = 0;
  for (const auto& arg : args) {
    if (arg == "--esperar" || arg == "--wait") {
      still = 400;
    } else if (startsWith(arg, "--esperar=")) {
      // 10 is the length of "--esperar=". "600ms" and "600" both give 600, while "ms" alone leaves
      // an empty value that fails below.
      std::string_view value = std::string_view(arg).substr(10);
      if (value.size() >= 2 && value.substr(value.size() - 2) == "ms") value.remove_suffix(2);
      int number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // A bad value ends the scan at once, even if a later flag is valid. The bounds are
      // inclusive: 50 and 7000 pass, 49 and 7001 do not.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || number < 50 ||
          number > 7000)
        return ArgumentError{"--esperar=MS: de 50 a 7000 milissegundos de imagem parada"};
      still = number;
    }
  }
  return still;
}

}  // namespace

// Comparing with the ASCII range also drops the bytes of accented letters, so "123-456 789.012"
// gives "123456789012".
std::string onlyDigits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

// Errors come in a fixed order: the session ID, the command word, missing positional words, then
// bad values.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& all, const std::string& cwd,
                                   const cli::Env& env) {
  if (all.empty()) return UsageError{};
  const std::string& word = all[0];
  std::vector<std::string> args(all.begin() + 1, all.end());

  // --sessao is checked for every command word, even before the word itself.
  std::optional<std::string> sessao;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first --sessao wins. With no word after it the ID becomes empty, which fails the length
    // check below instead of being ignored.
    if (args[i] == "--sessao") {
      sessao = i + 1 < args.size() ? args[i + 1] : std::string();
      break;
    }
    if (startsWith(args[i], "--sessao=")) {
      sessao = args[i].substr(9);
      break;
    }
  }
  if (sessao) {
    *sessao = onlyDigits(*sessao);
    // The length is tested after the separators are gone, so "123-456-789-012" passes and an ID
    // with 11 digits does not.
    if (sessao->size() != 12) return ArgumentError{"--sessao precisa do ID de 12 números"};
  }

  auto command = lookup(word);
  if (!command) return UsageError{};

  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of a flag must not count as a positional word: "baixar a.txt -o b.txt" leaves only
    // "a.txt".
    if ((arg == "-o" || arg == "--sessao") && i + 1 < args.size()) {
      ++i;
      continue;
    }
    // Only a double dash marks a flag here, so "rolar -3" keeps "-3" as its number.
    if (arg.size() >= 2 && startsWith(arg, "--")) continue;
    positional.push_back(arg);
  }
  std::optional<std::string> output;
  // The last -o wins, unlike --sessao. The path is made absolute now because another process may
  // be the one that writes the file, with a different working directory.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-o") output = cli::absolutePath(args[i + 1], cwd);
  auto hasFlag = [&](std::string_view a, std::string_view b) {
    for (const auto& arg : args)
      if (arg == a || arg == b) return true;
    return false;
  };

  Invocation inv;
  inv.command = *command;
  cli::Request& request = inv.request;
  // For commands that the daemon or an application window can serve. The session ID travels in the
  // request, where it can select the session.
  auto routed = [&](const char* name, std::chrono::milliseconds deadline) {
    inv.destination = Destination::Routed;
    request.cmd = name;
    if (sessao) request.sessao = *sessao;
    inv.deadline = deadline;
  };
  auto daemonOnly = [&](const char* name, std::chrono::milliseconds deadline) {
    inv.destination = Destination::DaemonOnly;
    request.cmd = name;
    inv.deadline = deadline;
    // Never sent: the tool checks it against the daemon's own machine before sending anything.
    if (sessao) inv.sessao = *sessao;
  };
  // Returns the error and leaves the target untouched on failure, so a command can stop at its
  // first bad number.
  auto number = [&](const std::string& text, int64_t& target) -> std::optional<ArgumentError> {
    auto value = parseInteger(text);
    if (!value) return invalidNumber(text);
    target = *value;
    return std::nullopt;
  };

  switch (*command) {
    case Command::Login:
    case Command::Logout:
    case Command::Machines:
    case Command::Version:
      return inv;
    case Command::Connect:
      if (positional.empty()) return UsageError{};
      // An ID typed in groups, such as 123 456 789 012, becomes one word again. Its length is not
      // checked here.
      inv.machineId = join(positional, "");
      return inv;
    case Command::SessionDaemon:
      if (positional.empty()) return UsageError{};
      inv.machineId = positional[0];
      return inv;
    case Command::Screenshot: {
      routed(cli::cmd::kScreenshot, 15s);
      auto still = stillTime(args);
      if (auto* error = std::get_if<ArgumentError>(&still)) return *error;
      inv.stillMs = std::get<int>(still);
      // Recorded separately because request.path is filled in either case and no longer shows
      // whether -o was given.
      inv.defaultScreenshotPath = !output;
      request.path = output ? *output : cli::defaultScreenshotPath(env);
      return inv;
    }
    case Command::Click:
    case Command::Move:
      if (positional.size() < 2) return UsageError{};
      routed(*command == Command::Click ? cli::cmd::kClick : cli::cmd::kMove, 10s);
      // X is read before Y, so "clicar a b" reports only "a". Whether the point lies on the screen
      // is not known here.
      if (auto error = number(positional[0], request.x)) return *error;
      if (auto error = number(positional[1], request.y)) return *error;
      if (*command == Command::Click) {
        request.button = hasFlag("--direito", "--right") ? "right" : "left";
        request.doubleClick = hasFlag("--duplo", "--double");
      }
      return inv;
    case Command::Type:
      if (positional.empty()) return UsageError{};
      // The text is joined first because the deadline depends on its typing pauses: 10 s of pauses
      // gives 50 s, raised to the 60 s minimum, and 40 s gives 110 s.
      request.text = join(positional, " ");
      // A long text takes longer than the usual limit just for its own pauses; a text that can be
      // typed must not be reported as failed while it is still being typed.
      routed(cli::cmd::kType,
             std::max<std::chrono::milliseconds>(60s, 30s + 2 * cli::typingPauses(request.text)));
      return inv;
    case Command::Key: {
      if (positional.empty()) return UsageError{};
      routed(cli::cmd::kKey, 10s);
      // The combination is a single word such as "ctrl+c". The order of the codes matters: the
      // daemon presses them in this order and releases them in reverse.
      auto codes = parseCombo(positional[0]);
      if (!codes) return ArgumentError{codes.error().text};
      request.keys = std::move(*codes);
      return inv;
    }
    case Command::Scroll:
      if (positional.empty()) return UsageError{};
      routed(cli::cmd::kScroll, 10s);
      if (auto error = number(positional[0], request.delta)) return *error;
      return inv;
    case Command::Clipboard:
      // The presence of a word decides, not its content: an empty quoted argument still sets the
      // clipboard, to an empty text.
      if (positional.empty()) {
        routed(cli::cmd::kClipboardGet, 5s);
      } else {
        routed(cli::cmd::kClipboardSet, 10s);
        request.text = join(positional, " ");
      }
      return inv;
    case Command::Status:
      routed(cli::cmd::kStatus, 5s);
      return inv;
    case Command::Send:
      if (positional.empty()) return UsageError{};
      // The answer comes only after the whole file has been transferred, so the deadline has to
      // cover the transfer itself.
      daemonOnly(cli::cmd::kSend, 6h);
      request.path = cli::absolutePath(positional[0], cwd);
      return inv;
    case Command::Download:
      if (positional.empty()) return UsageError{};
      daemonOnly(cli::cmd::kDownload, 6h);
      // The remote path goes out as typed, since the local working directory means nothing on the
      // far end. The text field carries the local destination, which is the current folder without
      // -o.
      request.path = positional[0];
      request.text = output ? *output : cli::absolutePath(".", cwd);
      return inv;
    case Command::List:
      daemonOnly(cli::cmd::kList, 25s);
      // Folder names with spaces work unquoted, though runs of spaces become one. Without words
      // the path is empty.
      request.path = join(positional, " ");
      return inv;
    case Command::Chat:
      daemonOnly(cli::cmd::kChat, 10s);
      // With no words the text is empty, and the daemon then sends nothing and only returns the
      // conversation.
      request.text = join(positional, " ");
      return inv;
    case Command::Monitor:
      if (positional.empty()) return UsageError{};
      daemonOnly(cli::cmd::kMonitor, 10s);
      // The monitor number counts from 1 and travels in the delta field. The daemon compares it
      // with the number of monitors.
      if (auto error = number(positional[0], request.delta)) return *error;
      return inv;
    case Command::Disconnect:
      daemonOnly(cli::cmd::kDisconnect, 5s);
      return inv;
  }
  // Every enumerator returns inside the switch, so only a value outside the enumeration gets here.
  return UsageError{};
}

std::string usageText() {
  struct Line {
    const char* synopsis;
    const char* description;
  };
  static constexpr Line kLines[] = {
      {"login", "entra na conta com e-mail, senha e código do autenticador"},
      {"maquinas", "lista as máquinas da empresa (ID, nome, online)"},
      {"conectar <ID>", "abre a sessão; a senha da máquina vem da entrada padrão ou é digitada"},
      {"tela [-o arquivo.jpg]", "salva a tela remota e devolve caminho, largura e altura"},
      {"     --esperar[=ms]",
       "só volta quando a imagem para de mudar (400 ms parada por padrão, no máximo 8 s; "
       "\"estavel\" false quando não assentou); use depois de cada ação"},
      {"clicar X Y [--direito] [--duplo]", ""},
      {"mover X Y", ""},
      {"digitar \"texto\"", "digita o texto; uma quebra de linha vira Enter"},
      {"tecla <combinação>", "ex.: enter, esc, tab, ctrl+c, ctrl+shift+esc, win+r, alt+f4"},
      {"rolar N", "N positivo rola para cima, negativo para baixo, em passos da roda"},
      {"enviar <arquivo>", "envia para Downloads › Tembrix Remote no computador remoto"},
      {"clipboard", "mostra o último texto copiado no computador remoto"},
      {"clipboard \"texto\"", "põe o texto na área de transferência remota (depois: tecla ctrl+v)"},
      {"chat [\"texto\"]", "envia uma mensagem ao painel do computador remoto e mostra a conversa"},
      {"arquivos [pasta]", "lista uma pasta remota (sem pasta: mesa, documentos, discos)"},
      {"baixar <arquivo> [-o destino]", "baixa um arquivo do computador remoto"},
      {"monitor N", "mostra a tela N do computador remoto (1 = principal)"},
      {"status", "estado da sessão"},
      {"desconectar", "encerra a sessão"},
      {"logout", "sai da conta"},
  };
  std::string text = std::string("varnelo ") + kVersion + " — Tembrix Remote pela linha de comando\n\n";
  for (const auto& line : kLines) {
    std::string synopsis = std::string("  ") + line.synopsis;
    if (*line.description) {
      // Padded by what the terminal shows: an accented letter is one column, not two bytes.
      const std::size_t columns = cli::codePointStarts(synopsis).size();
      // Descriptions start at column 36, or two spaces after a longer synopsis: 7 columns get 29
      // spaces, 35 columns get 2. Both operands are unsigned, and the maximum keeps the difference
      // from going below 2.
      synopsis.append(std::max<std::size_t>(columns + 2, 36) - columns, ' ');
      synopsis += line.description;
    }
    text += synopsis + "\n";
  }
  text +=
      "\nCom uma sessão aberta numa janela do app Tembrix Remote e nenhuma sessão própria (conectar), "
      "tela, clicar, mover, digitar, tecla, rolar, clipboard e status vão direto para essa sessão, sem "
      "login; a resposta traz origem \"app\" ou \"cli\". Com mais de uma janela aberta, status lista as "
      "sessões e --sessao <ID> escolhe uma. O acesso pode ser desligado no app em Ajustes › Linha de "
      "comando.\n"
      "Coordenadas são pixels da imagem devolvida por tela; a saída é sempre JSON.\n";
  return text;
}

}  // namespace vn::varnelo
