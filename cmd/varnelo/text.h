#pragma once
// Small text helpers shared by the parsers of what people type.

#include <string_view>

namespace vn::varnelo {

// `text` without the ASCII white space at either end.
inline std::string_view trimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace vn::varnelo
