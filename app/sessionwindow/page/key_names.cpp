/*
 * Names the key behind a key press. keyCodeName() prefers the native X key code, which identifies
 * the physical key whatever the layout, and otherwise asks fromQtKey(), which works from Qt's
 * logical key value. That value does not tell left from right for Shift, Control and Alt, so the
 * fallback names the left key.
 */
#include "sessionwindow/page/key_names.h"

#include <Qt>
#include <unordered_map>

#include "internal/keys/key_codes.h"

namespace {

QString fromQtKey(int key, Qt::KeyboardModifiers modifiers) {
  // Relies on Qt numbering the letters consecutively: Key_C is Key_A + 2 and gives "KeyC".
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return QStringLiteral("Key") + QChar('A' + (key - Qt::Key_A));
  const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
  // Key_5 gives "Numpad5" with the keypad modifier and "Digit5" without it.
  if (key >= Qt::Key_0 && key <= Qt::Key_9)
    return (keypad ? QStringLiteral("Numpad") : QStringLiteral("Digit")) + QChar('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F20)
    return QStringLiteral("F") + QString::number(key - Qt::Key_F1 + 1);
  static const std::unordered_map<int, const char*> named = {
      {Qt::Key_Backspace, "Backspace"},
      {Qt::Key_Tab, "Tab"},
      {Qt::Key_Backtab, "Tab"},
      {Qt::Key_Return, "Enter"},
      {Qt::Key_Enter, "NumpadEnter"},
      {Qt::Key_Shift, "ShiftLeft"},
      {Qt::Key_Control, "ControlLeft"},
      {Qt::Key_Alt, "AltLeft"},
      {Qt::Key_AltGr, "AltRight"},
      {Qt::Key_Meta, "MetaLeft"},
      {Qt::Key_Super_L, "MetaLeft"},
      {Qt::Key_Super_R, "MetaRight"},
      {Qt::Key_CapsLock, "CapsLock"},
      {Qt::Key_Escape, "Escape"},
      {Qt::Key_Space, "Space"},
      {Qt::Key_PageUp, "PageUp"},
      {Qt::Key_PageDown, "PageDown"},
      {Qt::Key_End, "End"},
      {Qt::Key_Home, "Home"},
      {Qt::Key_Insert, "Insert"},
      {Qt::Key_Left, "ArrowLeft"},
      {Qt::Key_Up, "ArrowUp"},
      {Qt::Key_Right, "ArrowRight"},
      {Qt::Key_Down, "ArrowDown"},
      {Qt::Key_Delete, "Delete"},
      {Qt::Key_Minus, "Minus"},
      {Qt::Key_Equal, "Equal"},
      {Qt::Key_BracketLeft, "BracketLeft"},
      {Qt::Key_BracketRight, "BracketRight"},
      {Qt::Key_Backslash, "Backslash"},
      {Qt::Key_Semicolon, "Semicolon"},
      {Qt::Key_Apostrophe, "Quote"},
      {Qt::Key_Comma, "Comma"},
      {Qt::Key_Period, "Period"},
      {Qt::Key_Slash, "Slash"},
      {Qt::Key_QuoteLeft, "Backquote"},
      {Qt::Key_NumLock, "NumLock"},
  };
  // Looked up before `named`, which also holds Minus, Slash, Period, Comma and Equal as main-block
  // keys. Keypad keys missing here, such as Enter, fall through to it.
  if (keypad) {
    static const std::unordered_map<int, const char*> keypadKeys = {
        {Qt::Key_Asterisk, "NumpadMultiply"}, {Qt::Key_Plus, "NumpadAdd"},
        {Qt::Key_Minus, "NumpadSubtract"},    {Qt::Key_Slash, "NumpadDivide"},
        {Qt::Key_Period, "NumpadDecimal"},    {Qt::Key_Comma, "NumpadDecimal"},
        {Qt::Key_Equal, "NumpadEqual"},
    };
    if (auto found = keypadKeys.find(key); found != keypadKeys.end())
      return QString::fromLatin1(found->second);
  }
  auto found = named.find(key);
  if (found == named.end()) return {};
  return QString::fromLatin1(found->second);
}

}  // namespace

QString keyCodeName(quint32 nativeScanCode, int qtKey, Qt::KeyboardModifiers modifiers) {
  // With the offset of 8, X key code 38 becomes evdev 30, the A key. Codes up to the offset count
  // as no native code.
  if (nativeScanCode > quint32(vn::keys::kXKeycodeOffset)) {
    const int evdev = int(nativeScanCode) - vn::keys::kXKeycodeOffset;
    if (auto name = vn::keys::keyNameForCode(evdev))
      return QString::fromLatin1(name->data(), qsizetype(name->size()));
    // A native code without a name gives an empty result; Qt's key value is not tried.
    return {};
  }
  return fromQtKey(qtKey, modifiers);
}
