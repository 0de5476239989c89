/*
 * Pins down how the words typed after the program name become a command. Small helpers feed
 * parseCommandLine a fixed working directory and environment, then unpack its variant: an
 * Invocation to carry out, an ArgumentError with a text, or a UsageError. The tables cover command
 * spellings, flags, numbers, deadlines and output paths. Key names are checked directly through
 * keyCode and parseCombo and once more through the parser, and the help text is measured for its
 * content and column alignment.
 */
#include "cmd/varnelo/command_line.h"

#include <set>

#include <gtest/gtest.h>

#include "cmd/varnelo/keys.h"
#include "internal/cli/commands.h"

namespace vn::varnelo {
namespace {

using cli::Json;

cli::Env testEnv() {
  cli::Env env;
  env.uid = 1000;
  // With uid 1000 this gives the fixed default screenshot path /t/varnelo-1000/varnelo-tela.jpg,
  // whoever runs the tests.
  env.set("TMPDIR", "/t");
  return env;
}

ParsedCommandLine parse(std::vector<std::string> args) {
  return parseCommandLine(args, "/work/dir", testEnv());
}

Invocation invocation(std::vector<std::string> args) {
  auto parsed = parse(args);
  EXPECT_TRUE(std::holds_alternative<Invocation>(parsed)) << args[0];
  // ASSERT macros cannot be used in a function that returns a value, so a wrong variant is
  // recorded as a failure and a default Invocation lets the test go on. The failure message reads
  // args[0], so callers pass at least one word.
  return std::holds_alternative<Invocation>(parsed) ? std::get<Invocation>(parsed) : Invocation{};
}

std::string argumentError(std::vector<std::string> args) {
  auto parsed = parse(args);
  if (auto* error = std::get_if<ArgumentError>(&parsed)) return error->text;
  // This placeholder equals none of the expected messages, so a comparison fails with a readable
  // text when parsing took another path.
  return "<no argument error>";
}

bool isUsage(std::vector<std::string> args) {
  return std::holds_alternative<UsageError>(parse(args));
}

TEST(CommandWords, EverySpellingReachesItsCommand) {
  struct Case {
    std::vector<std::string> words;
    Command command;
    Destination destination;
    const char* cmd;
  };
  // Local commands leave request.cmd empty, while the routed and daemon-only ones fill it in. A
  // clipboard word on its own means reading, hence clipboard_get; with text after it the same word
  // becomes clipboard_set.
  const Case cases[] = {
      {{"login"}, Command::Login, Destination::Local, ""},
      {{"logout"}, Command::Logout, Destination::Local, ""},
      {{"maquinas", "máquinas", "machines", "list"}, Command::Machines, Destination::Local, ""},
      {{"versao", "version", "--version"}, Command::Version, Destination::Local, ""},
      {{"tela", "screenshot"}, Command::Screenshot, Destination::Routed, "screenshot"},
      {{"status"}, Command::Status, Destination::Routed, "status"},
      {{"clipboard", "transferencia", "transferência", "area-de-transferencia"},
       Command::Clipboard,
       Destination::Routed,
       "clipboard_get"},
      {{"arquivos", "files", "ls"}, Command::List, Destination::DaemonOnly, "list"},
      {{"chat", "mensagem"}, Command::Chat, Destination::DaemonOnly, "chat"},
      {{"desconectar", "disconnect"}, Command::Disconnect, Destination::DaemonOnly, "disconnect"},
  };
  for (const auto& c : cases) {
    for (const auto& word : c.words) {
      Invocation inv = invocation({word});
      EXPECT_EQ(inv.command, c.command) << word;
      EXPECT_EQ(inv.destination, c.destination) << word;
      EXPECT_EQ(inv.request.cmd, c.cmd) << word;
    }
  }
  // Words that need an argument, in both languages.
  const std::pair<std::vector<std::string>, Command> withArgument[] = {
      {{"conectar", "connect"}, Command::Connect},
      {{"__sessao"}, Command::SessionDaemon},
      {{"digitar", "type"}, Command::Type},
      {{"tecla", "key", "keys"}, Command::Key},
      {{"rolar", "scroll"}, Command::Scroll},
      {{"enviar", "send", "upload"}, Command::Send},
      {{"baixar", "download", "get"}, Command::Download},
      {{"monitor"}, Command::Monitor},
  };
  // The argument "1" suits each row: it serves as a number, a key, a text or a path. For conectar
  // and __sessao it also shows that the parser does not insist on a twelve-digit machine ID.
  for (const auto& [words, command] : withArgument)
    for (const auto& word : words)
      EXPECT_EQ(invocation({word, "1"}).command, command) << word;
  for (const auto& word : {"clicar", "click", "mover", "move"})
    EXPECT_EQ(invocation({word, "1", "2"}).request.x, 1);
}

TEST(CommandWords, UsageErrors) {
  // A word starting with two dashes is taken as a flag and dropped, so "rolar --3" has no argument
  // left, whereas "-3" is a number. Likewise "-o" consumes "x" and leaves baixar without a remote
  // path, and the value of --sessao does not stand in for the missing Y of clicar.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Tela"},  // case matters
      {"desconhecido"},
      {"--help"},
      {"clicar", "10"},
      {"mover"},
      {"tecla"},
      {"rolar"},
      {"rolar", "--3"},
      {"digitar"},
      {"enviar"},
      {"baixar", "-o", "x"},
      {"monitor"},
      {"conectar"},
      {"__sessao"},
      {"clicar", "10", "--sessao", "123456789012"},
  };
  for (const auto& args : cases)
    EXPECT_TRUE(isUsage(args)) << (args.empty() ? "(none)" : args[0]);
}

TEST(Flags, SessaoTakesTwelveDigitsForEveryCommand) {
  // Dashes and spaces are removed before the digits are counted, in both the separate and the "="
  // form.
  EXPECT_EQ(invocation({"clicar", "10", "20", "--sessao", "1234-5678-9012"}).request.sessao, "123456789012");
  EXPECT_EQ(invocation({"status", "--sessao=123 456 789 012"}).request.sessao, "123456789012");
  // The first occurrence wins, whichever form it has.
  EXPECT_EQ(invocation({"status", "--sessao=111111111111", "--sessao", "222222222222"}).request.sessao,
            "111111111111");
  // The later --sessao=1 is invalid, but it is not looked at once an earlier value was found.
  EXPECT_EQ(invocation({"status", "--sessao", "333333333333", "--sessao=1"}).request.sessao, "333333333333");
  // Daemon-only requests never carry it.
  EXPECT_EQ(invocation({"chat", "oi", "--sessao", "123456789012"}).request.sessao, "");
  EXPECT_EQ(invocation({"status"}).request.sessao, "");

  // The flag is checked before the command word: an unknown word with a bad --sessao gives this
  // message instead of the usage text, and even login, which sends nothing to a session, rejects
  // it. Twelve digits means exactly that; three and thirteen both fail.
  const std::string message = "--sessao precisa do ID de 12 números";
  for (const auto& args : std::vector<std::vector<std::string>>{{"login", "--sessao", "123"},
                                                                {"status", "--sessao"},
                                                                {"status", "--sessao="},
                                                                {"desconhecido", "--sessao", "1"},
                                                                {"tela", "--sessao", "1234567890123"}})
    EXPECT_EQ(argumentError(args), message) << args[0];
}

TEST(Flags, EsperarFormsAndBounds) {
  struct Case {
    std::vector<std::string> args;
    int still;
  };
  // A bare flag means 400 ms. When several are given the last one wins, the reverse of --sessao:
  // "--esperar --esperar=100" gives 100, while "--esperar=100 --wait" gives 400. Both bounds, 50
  // and 7000, are accepted, and an "ms" suffix is optional.
  const Case cases[] = {
      {{"tela"}, 0},
      {{"tela", "--esperar"}, 400},
      {{"tela", "--wait"}, 400},
      {{"tela", "--esperar=50"}, 50},
      {{"tela", "--esperar=7000ms"}, 7000},
      {{"tela", "--esperar", "--esperar=100"}, 100},
      {{"tela", "--esperar=100", "--wait"}, 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invocation(c.args).stillMs, c.still) << c.args.back();
  const std::string message = "--esperar=MS: de 50 a 7000 milissegundos de imagem parada";
  // 49 and 7001 sit just outside the bounds. No unit other than ms is understood, and a suffix
  // without a number is rejected too.
  for (const char* bad : {"--esperar=49", "--esperar=7001", "--esperar=", "--esperar=abc", "--esperar=10s",
                          "--esperar=-100", "--esperar=ms"})
    EXPECT_EQ(argumentError({"tela", bad}), message) << bad;
  // There is no --wait=N: it is just another ignored flag.
  EXPECT_EQ(invocation({"tela", "--wait=100"}).stillMs, 0);
}

TEST(Flags, OutputPathAndPositionals) {
  Invocation tela = invocation({"tela"});
  EXPECT_EQ(tela.request.path, "/t/varnelo-1000/varnelo-tela.jpg");
  EXPECT_TRUE(tela.defaultScreenshotPath);
  // The last -o wins, and it is resolved against /work/dir, so "../b.jpg" becomes /work/b.jpg.
  Invocation named = invocation({"tela", "-o", "a.jpg", "-o", "../b.jpg"});
  EXPECT_EQ(named.request.path, "/work/b.jpg");
  EXPECT_FALSE(named.defaultScreenshotPath);

  // The remote path is passed on untouched, since it belongs to the other machine and may use
  // backslashes. Just the local destination is resolved, and it defaults to the working directory.
  Invocation download = invocation({"baixar", "C:\\Users\\x.txt", "-o", "dest"});
  EXPECT_EQ(download.request.path, "C:\\Users\\x.txt");
  EXPECT_EQ(download.request.text, "/work/dir/dest");
  EXPECT_EQ(invocation({"baixar", "/r/f"}).request.text, "/work/dir");
  // A final lone -o is a positional word.
  EXPECT_EQ(invocation({"digitar", "a", "-o"}).request.text, "a -o");

  // A file to send is local, so unlike a remote path it is made absolute and its ".." is folded
  // away.
  EXPECT_EQ(invocation({"enviar", "sub/../f.txt"}).request.path, "/work/dir/f.txt");
  EXPECT_EQ(invocation({"digitar", "olá", "mundo", "--x"}).request.text, "olá mundo");
  // Remaining words are joined with one space, so a path with a space works without quotes.
  EXPECT_EQ(invocation({"arquivos", "C:\\Program", "Files"}).request.path, "C:\\Program Files");
  EXPECT_EQ(invocation({"arquivos"}).request.path, "");
  EXPECT_EQ(invocation({"chat"}).request.text, "");
  EXPECT_EQ(invocation({"clipboard", "a", "b"}).request.cmd, "clipboard_set");
  EXPECT_EQ(invocation({"clipboard", "a", "b"}).request.text, "a b");
  // conectar joins all its words, so an ID may be typed in groups; __sessao reads the first word
  // and ignores the rest.
  EXPECT_EQ(invocation({"conectar", "123", "456", "789", "012"}).machineId, "123456789012");
  EXPECT_EQ(invocation({"__sessao", "123456789012", "extra"}).machineId, "123456789012");
}

TEST(Flags, ClickButtonsAndNumbers) {
  Invocation plain = invocation({"clicar", "10", "20"});
  EXPECT_EQ(plain.request.toJson(), Json::parse(R"({"cmd":"click","x":10,"y":20,"button":"left"})"));
  EXPECT_EQ(plain.deadline, std::chrono::seconds(10));
  // Numbers may carry surrounding spaces or a plus sign. The x of 0 is left out of the JSON, so
  // whoever reads the request must take a missing coordinate as 0; "double" likewise appears when
  // set and is absent from the plain click above.
  Invocation right = invocation({"click", "--right", " 0 ", "+7", "--duplo"});
  EXPECT_EQ(right.request.toJson(), Json::parse(R"({"cmd":"click","y":7,"button":"right","double":true})"));
  EXPECT_EQ(invocation({"clicar", "1", "2", "--direito", "--double"}).request.button, "right");
  EXPECT_EQ(invocation({"mover", "-5", "6"}).request.toJson(), Json::parse(R"({"cmd":"move","x":-5,"y":6})"));
  EXPECT_EQ(invocation({"rolar", "-3"}).request.delta, -3);
  EXPECT_EQ(invocation({"monitor", "2"}).request.delta, 2);

  // The whole word has to be one decimal integer: fractions, hex, a doubled sign and the empty
  // word fail. The twenty nines exceed 64 bits and must be refused, not wrapped or clamped.
  for (const char* bad : {"1.5", "abc", "", "0x10", "+-1", "99999999999999999999"})
    EXPECT_EQ(argumentError({"rolar", bad}), std::string("número inválido: ") + cli::quote(bad)) << bad;
  EXPECT_EQ(argumentError({"clicar", "10", "y"}), "número inválido: \"y\"");
}

TEST(Flags, DeadlinesFollowTheCommand) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // Setting the clipboard gets twice the time of reading it, and the two file transfers get hours
  // because their length depends on the file.
  EXPECT_EQ(invocation({"tela"}).deadline, seconds(15));
  EXPECT_EQ(invocation({"digitar", "x"}).deadline, seconds(60));
  EXPECT_EQ(invocation({"clipboard"}).deadline, seconds(5));
  EXPECT_EQ(invocation({"clipboard", "x"}).deadline, seconds(10));
  EXPECT_EQ(invocation({"status"}).deadline, seconds(5));
  EXPECT_EQ(invocation({"enviar", "f"}).deadline, hours(6));
  EXPECT_EQ(invocation({"baixar", "f"}).deadline, hours(6));
  EXPECT_EQ(invocation({"arquivos"}).deadline, seconds(25));
  EXPECT_EQ(invocation({"desconectar"}).deadline, seconds(5));
}

TEST(Keys, AliasesAndRules) {
  struct Case {
    const char* alias;
    const char* code;
  };
  // Aliases ignore case, including the accented Ç of ESPAÇO. The number after f is read as a
  // number, so f05 gives F5. Names that are already key codes, such as NumpadEnter or F13, pass
  // through but must be spelled exactly.
  const Case cases[] = {
      {"ctrl", "ControlLeft"},
      {"Ctrl", "ControlLeft"},
      {"CONTROL", "ControlLeft"},
      {"option", "AltLeft"},
      {"altgr", "AltRight"},
      {"cmd", "MetaLeft"},
      {"super", "MetaLeft"},
      {"return", "Enter"},
      {"espaço", "Space"},
      {"ESPAÇO", "Space"},
      {"espaco", "Space"},
      {"apagar", "Backspace"},
      {"del", "Delete"},
      {"inicio", "Home"},
      {"fim", "End"},
      {"pgdn", "PageDown"},
      {"cima", "ArrowUp"},
      {"esquerda", "ArrowLeft"},
      {"prtsc", "PrintScreen"},
      {"menu", "ContextMenu"},
      {"-", "Minus"},
      {"=", "Equal"},
      {",", "Comma"},
      {".", "Period"},
      {"/", "Slash"},
      {";", "Semicolon"},
      {"'", "Quote"},
      {"[", "BracketLeft"},
      {"]", "BracketRight"},
      {"\\", "Backslash"},
      {"`", "Backquote"},
      {"a", "KeyA"},
      {"A", "KeyA"},
      {"z", "KeyZ"},
      {"7", "Digit7"},
      {"f1", "F1"},
      {"F5", "F5"},
      {"f05", "F5"},
      {"f12", "F12"},
      {"f1x", "F1"},
      {"F13", "F13"},
      {"NumpadEnter", "NumpadEnter"},
      {"ShiftRight", "ShiftRight"},
  };
  for (const auto& c : cases) {
    auto code = keyCode(c.alias);
    ASSERT_TRUE(code) << c.alias;
    EXPECT_EQ(*code, c.code) << c.alias;
  }
  // f13 and numpadenter fail here because the pass-through for ready-made codes is case-sensitive,
  // and the f aliases stop at 12. A lone plus is not a key name, as parseCombo uses it as the
  // separator.
  for (const char* unknown : {"f13", "f0", "+", "", "ç", "numpadenter", "fx", "!"})
    EXPECT_FALSE(keyCode(unknown)) << unknown;
}

TEST(Keys, Combinations) {
  using Codes = std::vector<std::string>;
  // The codes keep the order in which the keys were typed, modifiers first, and spaces around each
  // part are ignored.
  EXPECT_EQ(*parseCombo("ctrl+shift+esc"), (Codes{"ControlLeft", "ShiftLeft", "Escape"}));
  EXPECT_EQ(*parseCombo("  ctrl + c "), (Codes{"ControlLeft", "KeyC"}));
  EXPECT_EQ(*parseCombo("win+r"), (Codes{"MetaLeft", "KeyR"}));
  EXPECT_EQ(*parseCombo("alt+f4"), (Codes{"AltLeft", "F4"}));
  EXPECT_EQ(*parseCombo("F5"), (Codes{"F5"}));

  struct Bad {
    const char* combo;
    const char* message;
  };
  // The error names the first part that is unknown, so "ctrl+bogus+x" reports bogus. A single
  // trailing plus is reported as "+", while "ctrl++" and a lone "+" report an empty part.
  const Bad bad[] = {
      {"ctrl+", "tecla desconhecida: \"+\""}, {"ctrl++", "tecla desconhecida: \"\""},
      {"f13", "tecla desconhecida: \"f13\""}, {"ctrl+bogus+x", "tecla desconhecida: \"bogus\""},
      {"+", "tecla desconhecida: \"\""},
  };
  for (const auto& b : bad) {
    auto result = parseCombo(b.combo);
    ASSERT_FALSE(result) << b.combo;
    EXPECT_EQ(result.error().text, b.message) << b.combo;
  }
  // Through the command line: a bad key is a failure answer, the first word only counts.
  EXPECT_EQ(argumentError({"tecla", "ctrl+"}), "tecla desconhecida: \"+\"");
  EXPECT_EQ(invocation({"tecla", "ctrl+c", "ignored"}).request.keys, (Codes{"ControlLeft", "KeyC"}));
}

TEST(Usage, ListsThePublicCommandsButNotTheHiddenOne) {
  std::string text = usageText();
  EXPECT_EQ(text.rfind("varnelo 0.8.4 — Tembrix Remote pela linha de comando\n\n", 0), 0u);
  for (const char* synopsis :
       {"login", "maquinas", "conectar <ID>", "tela [-o arquivo.jpg]", "--esperar[=ms]",
        "clicar X Y [--direito] [--duplo]", "mover X Y", "tecla <combinação>", "rolar N", "enviar <arquivo>",
        "baixar <arquivo> [-o destino]", "monitor N", "desconectar", "logout", "Ajustes › Linha de comando"})
    EXPECT_NE(text.find(synopsis), std::string::npos) << synopsis;
  EXPECT_EQ(text.find("__sessao"), std::string::npos);
}

TEST(Usage, DescriptionsStartInOneColumnWhateverTheLetters) {
  // Every described synopsis line starts its description at the same displayed column, accented
  // synopses ("tecla <combinação>") included.
  std::string text = usageText();
  std::set<std::size_t> columns;
  std::size_t lines = 0;
  // Starts after the first blank line, just below the title, and stops at the next one, so the
  // closing notes are not measured.
  for (std::size_t at = text.find("\n\n") + 2; at < text.size() && text[at] != '\n';) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // The first double space after the indentation separates synopsis from description. A line
    // without one has no description and is skipped.
    std::size_t gap = line.find("  ", line.find_first_not_of(' '));
    if (gap == std::string::npos) continue;
    std::size_t start = line.find_first_not_of(' ', gap);
    // Columns are counted in code points, not bytes: ç and ã take two bytes each in UTF-8, so a
    // byte count would put the tecla line two columns too far right.
    columns.insert(cli::codePointStarts(line.substr(0, start)).size());
    ++lines;
  }
  // Without a minimum, a change of layout that made the loop skip lines could go unnoticed.
  EXPECT_GE(lines, 15u);
  EXPECT_EQ(columns, (std::set<std::size_t>{36}));
}

TEST(TypeDeadline, AllowsForTheTextsOwnPauses) {
  // A short text keeps the usual minute; a long one gets its pauses on top, with room to spare.
  EXPECT_EQ(invocation({"digitar", "oi"}).deadline, std::chrono::seconds(60));
  std::string longText(65934, 'a');
  auto deadline = invocation({"digitar", longText}).deadline;
  auto pauses = cli::typingPauses(longText);
  // Each started group of 16 characters costs 15 ms: 65934 characters make 4121 groups, or 61815
  // ms. That alone exceeds the usual minute, so the deadline has to grow with the text, here to at
  // least 153630 ms.
  EXPECT_EQ(pauses, std::chrono::milliseconds((65934 + 15) / 16 * 15));
  EXPECT_GE(deadline, std::chrono::seconds(30) + pauses + pauses);
  // Three pieces at 15 ms and two line breaks at 30 ms make 105 ms; "\r\n" counts as one break.
  EXPECT_EQ(cli::typingPauses("ab\ncd\r\nef"), std::chrono::milliseconds(3 * 15 + 2 * 30));
}

TEST(DaemonOnlyCommands, KeepSessaoForTheToolButNeverSendIt) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"enviar", "a.bin", "--sessao", "1111-2222-3333"},
                                             {"chat", "oi", "--sessao=111122223333"},
                                             {"desconectar", "--sessao", "111122223333"}}) {
    // The ID is kept on the invocation itself, while the request's field stays empty and its JSON
    // has no such key.
    Invocation inv = invocation(args);
    EXPECT_EQ(inv.sessao, "111122223333") << args[0];
    EXPECT_EQ(inv.request.sessao, "") << args[0];
    EXPECT_FALSE(inv.request.toJson().contains("sessao")) << args[0];
  }
}

}  // namespace
}  // namespace vn::varnelo
