#pragma once
// A bounded wait on a condition that another thread or process makes true.

#include <chrono>
#include <functional>

namespace vn::testing {

// Checks `condition` every few milliseconds until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vn::testing
