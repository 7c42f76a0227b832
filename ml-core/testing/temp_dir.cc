// TempDir on top of std::filesystem, the same on every system; test support only.
#include "testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

namespace ml::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  // A fresh name under `base`; create_directory fails on an existing one, so
  // two tests (or processes) never share a folder.
  std::random_device seed;
  std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed());
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "ml-test-";
    for (int i = 0; i < 8; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    std::error_code ec;
    const std::filesystem::path candidate = std::filesystem::path(base) / name;
    if (std::filesystem::create_directory(candidate, ec)) {
      // Forward slashes throughout, as the engine joins its own names with '/'.
      path_ = candidate.generic_string();
      return;
    }
    if (ec) {
      std::fprintf(stderr, "temporary folder %s: %s\n", candidate.string().c_str(), ec.message().c_str());
      std::abort();
    }
  }
  std::fprintf(stderr, "no free temporary folder name under %s\n", base.c_str());
  std::abort();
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
