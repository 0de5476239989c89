#pragma once
// The application's own icon, the same drawing that the desktop entry names.

#include <QIcon>

namespace AppIcon {

// The sizes a desktop asks of a window icon, rendered once each from the icon's drawing.
inline constexpr int sizes[] = {16, 32, 48, 64, 128, 256};

// The icon for the application's windows, task bar and window switcher.
QIcon icon();

}  // namespace AppIcon
