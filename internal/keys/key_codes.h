#pragma once
// The keys that travel in `input` messages, named by their W3C UI Events `code`, and the Linux
// evdev key codes behind them. The agent posts a name as its evdev code (X adds 8 to it); a viewer
// on Linux turns the code of a pressed key back into its name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::keys {

// The evdev key code of a `code` name, or nothing for an unknown name. Exact and case-sensitive.
std::optional<int> keyCodeForName(const std::string& name);
// Every name of the table, in the order the agent announces them.
const std::vector<std::string>& keyNames();
// The name of an evdev key code, or nothing for a key the table does not carry.
std::optional<std::string_view> keyNameForCode(int code);

// X servers number their keys as evdev code + 8.
inline constexpr int kXKeycodeOffset = 8;

}  // namespace vn::keys
