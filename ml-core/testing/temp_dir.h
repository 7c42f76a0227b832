// TempDir: a fresh private directory for one test, removed with everything in
// it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace ml::testing {

class TempDir {
 public:
  TempDir();
  // A directory below `base`, e.g. a memory file system where flushes cost nothing.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace ml::testing
