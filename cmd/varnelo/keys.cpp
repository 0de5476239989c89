/*
 * Turns the names people type for keys into key codes, singly or joined with "+". A name is looked
 * up in the alias table without regard to case, then tried as a single letter, a digit or a
 * function key, and last, if it starts with a capital, taken as a code already. A combination is
 * cut at each "+" and its parts take that same path one by one, so the codes come out in the order
 * typed. One unknown part fails the whole combination.
 */
#include "cmd/varnelo/keys.h"

#include <array>
#include <utility>

#include "cmd/varnelo/text.h"
#include "internal/cli/json_text.h"

namespace vn::varnelo {
namespace {

// Fifty-six aliases; there is deliberately none for "+", which separates the keys of a combination.
constexpr std::array<std::pair<std::string_view, std::string_view>, 56> kKeyNames = {{
    {"ctrl", "ControlLeft"},
    {"control", "ControlLeft"},
    {"alt", "AltLeft"},
    {"option", "AltLeft"},
    {"altgr", "AltRight"},
    {"shift", "ShiftLeft"},
    {"win", "MetaLeft"},
    {"windows", "MetaLeft"},
    {"meta", "MetaLeft"},
    {"cmd", "MetaLeft"},
    {"super", "MetaLeft"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"tab", "Tab"},
    {"space", "Space"},
    {"espaco", "Space"},
    {"espaço", "Space"},
    {"backspace", "Backspace"},
    {"apagar", "Backspace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"ins", "Insert"},
    {"home", "Home"},
    {"inicio", "Home"},
    {"end", "End"},
    {"fim", "End"},
    {"pageup", "PageUp"},
    {"pgup", "PageUp"},
    {"pagedown", "PageDown"},
    {"pgdn", "PageDown"},
    {"up", "ArrowUp"},
    {"cima", "ArrowUp"},
    {"down", "ArrowDown"},
    {"baixo", "ArrowDown"},
    {"left", "ArrowLeft"},
    {"esquerda", "ArrowLeft"},
    {"right", "ArrowRight"},
    {"direita", "ArrowRight"},
    {"printscreen", "PrintScreen"},
    {"prtsc", "PrintScreen"},
    {"menu", "ContextMenu"},
    {"capslock", "CapsLock"},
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
}};

// Lower-cases ASCII and the Latin-1 capitals (so "ESPAÇO" finds "espaço").
std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC3 && i + 1 < out.size()) {
      unsigned char next = static_cast<unsigned char>(out[i + 1]);
      // In UTF-8 the capitals À to Þ are C3 80 to C3 9E and their small forms lie 0x20 higher: "Ç"
      // (C3 87) becomes "ç" (C3 A7). C3 97 is the multiplication sign, which has no small form and
      // must stay as it is.
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> keyCode(std::string_view alias) {
  std::string lower = lowerCase(alias);
  for (const auto& [name, code] : kKeyNames)
    if (name == lower) return std::string(code);
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z')
    return "Key" + std::string(1, static_cast<char>(lower[0] - 'a' + 'A'));
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return "Digit" + lower;
  if ((lower.size() == 2 || lower.size() == 3) && lower[0] == 'f') {
    // f1 to f12; leading zeros are read ("f05") and trailing characters ignored.
    int number = 0;
    std::size_t i = 1;
    bool digits = false;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') {
      number = number * 10 + (lower[i] - '0');
      digits = true;
      ++i;
    }
    if (digits && number >= 1 && number <= 12) return "F" + std::to_string(number);
  }
  // This tests alias as typed, because lower has lost its capitals. The name is not checked
  // against a list: "NumpadEnter" and "F13" pass unchanged, while "f13" is unknown.
  if (alias.size() >= 2 && alias[0] >= 'A' && alias[0] <= 'Z') return std::string(alias);
  return std::nullopt;
}

Result<std::vector<std::string>> parseCombo(std::string_view combination) {
  std::string_view rest = trimSpace(combination);
  std::vector<std::string_view> parts;
  for (;;) {
    auto plus = rest.find('+');
    // Without a further "+", plus is npos and substr takes all that is left, so even an empty text
    // yields one (empty) part.
    parts.push_back(trimSpace(rest.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // "ctrl+" ends in an empty part, which stands for the "+" the user meant.
    if (part.empty() && parts.size() >= 2 && i == parts.size() - 1) part = "+";
    auto code = keyCode(part);
    // An empty part before the last, as in "ctrl++a", is looked up as "" and ends here.
    if (!code) return Error{"tecla desconhecida: " + cli::quote(part)};
    codes.push_back(*code);
  }
  return codes;
}

}  // namespace vn::varnelo
