#pragma once
#include <string>

namespace vn::testing {

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes and reads whole files; throw on failure (tests only).
void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);

}  // namespace vn::testing
