#pragma once
// The W3C key code that a key press on this computer stands for on the remote one: from the X
// key code that Qt reports (evdev + 8) through the agent's own key table, else from Qt's key value
// for platforms or synthetic events that carry no native code.

#include <QString>

// Empty when the key has no name the agent knows.
QString keyCodeName(quint32 nativeScanCode, int qtKey, Qt::KeyboardModifiers modifiers);
