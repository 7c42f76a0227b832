// TempDir: a fresh private directory for one test, removed with everything in
// it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace ml::testing {

class TempDir {
 public:
  TempDir();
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
