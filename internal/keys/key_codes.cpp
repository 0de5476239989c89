/*
 * Translates between key names and evdev codes in both directions, with one constant table as the
 * source. Two hash maps and a name list are derived from that table, each built on first use and
 * kept until the process ends. The public functions only read them, so concurrent calls need no
 * lock, and an unknown name or code gives nothing. Supporting another key takes one more row in
 * the table; the three derived structures pick it up by themselves.
 */
#include "internal/keys/key_codes.h"

#include <linux/input-event-codes.h>

#include <unordered_map>

namespace vn::keys {

namespace {

// Plain pointers and integers keep this a literal type, so the table can be constexpr and needs no
// construction at run time.
struct KeyEntry {
  const char* name;
  int code;
};

// W3C UI Events `code` names → Linux evdev key codes, in the order the agent announces them.
constexpr KeyEntry kKeyTable[] = {
    {"Backspace", KEY_BACKSPACE},
    {"Tab", KEY_TAB},
    {"Enter", KEY_ENTER},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"CapsLock", KEY_CAPSLOCK},
    {"Escape", KEY_ESC},
    {"Space", KEY_SPACE},
    {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN},
    {"End", KEY_END},
    {"Home", KEY_HOME},
    {"Insert", KEY_INSERT},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowUp", KEY_UP},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowDown", KEY_DOWN},
    {"Delete", KEY_DELETE},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F20", KEY_F20},
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"Minus", KEY_MINUS},
    {"Equal", KEY_EQUAL},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Backslash", KEY_BACKSLASH},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"Backquote", KEY_GRAVE},
    {"IntlBackslash", KEY_102ND},
    {"Numpad0", KEY_KP0},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER},
    {"NumpadEqual", KEY_KPEQUAL},
    {"NumLock", KEY_NUMLOCK},
};

// The language runs the initializer of a local static once, even when several threads make the
// first call together. The map is never deleted, so it stays usable by code that runs during
// static destruction.
const std::unordered_map<std::string, int>& nameToCode() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, int>();
    for (const auto& entry : kKeyTable)
      m->emplace(entry.name, entry.code);
    return m;
  }();
  return *map;
}

// The views point into the table's string literals, which live as long as the program, so no name
// is copied.
const std::unordered_map<int, std::string_view>& codeToName() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<int, std::string_view>();
    // emplace keeps what is already there: if two rows shared a code, the earlier name would win
    // here.
    for (const auto& entry : kKeyTable)
      m->emplace(entry.code, entry.name);
    return m;
  }();
  return *map;
}

}  // namespace

std::optional<int> keyCodeForName(const std::string& name) {
  const auto& map = nameToCode();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Built from the table rather than from a map, because a hash map has no order to announce.
// Callers share this one vector.
const std::vector<std::string>& keyNames() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& entry : kKeyTable)
      v->emplace_back(entry.name);
    return v;
  }();
  return *names;
}

// Expects an evdev code, so an X keycode must first lose kXKeycodeOffset: X keycode 38 becomes 30,
// which is KEY_A and gives "KeyA".
std::optional<std::string_view> keyNameForCode(int code) {
  const auto& map = codeToName();
  auto it = map.find(code);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace vn::keys
