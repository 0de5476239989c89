/*
 * Holds the fixed table of key combinations, a label and its key codes for each entry. Modifiers
 * stand first because the order matters to a sender such as NativeSessionPage::sendCombo(), which
 * presses codes in list order and releases them in reverse.
 */
#include "sessionwindow/session_types.h"

const QList<KeyCombo>& KeyCombo::all() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const QList<KeyCombo> combos = {
      {QStringLiteral("Tecla Windows"), {QStringLiteral("MetaLeft")}},
      {QStringLiteral("Windows + R (Executar)"), {QStringLiteral("MetaLeft"), QStringLiteral("KeyR")}},
      {QStringLiteral("Windows + E (Explorador de Arquivos)"),
       {QStringLiteral("MetaLeft"), QStringLiteral("KeyE")}},
      {QStringLiteral("Windows + D (Mostrar a área de trabalho)"),
       {QStringLiteral("MetaLeft"), QStringLiteral("KeyD")}},
      {QStringLiteral("Windows + L (Bloquear)"), {QStringLiteral("MetaLeft"), QStringLiteral("KeyL")}},
      {QStringLiteral("Alt + Tab"), {QStringLiteral("AltLeft"), QStringLiteral("Tab")}},
      {QStringLiteral("Alt + F4 (Fechar janela)"), {QStringLiteral("AltLeft"), QStringLiteral("F4")}},
      {QStringLiteral("Ctrl + Shift + Esc (Gerenciador de Tarefas)"),
       {QStringLiteral("ControlLeft"), QStringLiteral("ShiftLeft"), QStringLiteral("Escape")}},
      {QStringLiteral("Print Screen"), {QStringLiteral("PrintScreen")}},
  };
  return combos;
}
