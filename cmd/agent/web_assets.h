#pragma once
// The web panel's files, built into the program.

#include <string_view>

namespace vn::agent {

struct WebAsset {
  std::string_view path;  // as requested, e.g. "/app.js"; the page is "/"
  std::string_view data;
  const char* contentType;
  const char* cacheControl;  // nullptr: no header
};

// The asset served at `path`, or nullptr.
const WebAsset* findWebAsset(std::string_view path);

}  // namespace vn::agent
