#pragma once
// Key names as people type them (ctrl, esc, f5, a, NumpadEnter) to the physical key codes of the
// W3C UI Events "code" names that the far end presses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vn::varnelo {

// The code of one key name, or nothing when the name is unknown.
std::optional<std::string> keyCode(std::string_view alias);

// "ctrl+shift+esc" to its codes in pressing order, or "tecla desconhecida: \"…\"".
Result<std::vector<std::string>> parseCombo(std::string_view combination);

}  // namespace vn::varnelo
