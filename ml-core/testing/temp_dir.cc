// TempDir on top of mkdtemp and std::filesystem; test support only.
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace ml::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = (std::filesystem::path(base) / "ml-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;  // best effort: a leftover directory must not fail a test
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

}  // namespace ml::testing
