// Test support for the desktop layer: an Env over the real one whose HOME and
// XDG_DATA_HOME point into a test's own directory (or are unset), and which
// keeps the standard-error lines for inspection. Used by tests only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace ml::desktop::testing {

class DesktopTestEnv final : public EnvWrapper {
 public:
  // Data lives in `root`/data/local.marrowlark.
  explicit DesktopTestEnv(const std::string& root) : EnvWrapper(default_env()), root_(root) {
    set_var("HOME", root + "/home");
    set_var("XDG_DATA_HOME", root + "/data");
  }

  std::string data_dir() const { return *vars_.at("XDG_DATA_HOME") + "/local.marrowlark"; }
  std::string data_file(const std::string& name) const { return data_dir() + "/" + name; }
  // Overrides a variable for this Env only; nothing means "not set".
  void set_var(const std::string& name, std::optional<std::string> value) { vars_[name] = std::move(value); }
  const std::vector<std::string>& stderr_lines() const { return stderr_lines_; }

  void stderr_line(std::string_view line) override { stderr_lines_.emplace_back(line); }
  std::optional<std::string> get_env(const std::string& name) override {
    auto it = vars_.find(name);
    return it != vars_.end() ? it->second : EnvWrapper::get_env(name);
  }
  // An overridden variable is what every run started with this Env finds, as
  // each run stands for a process of its own: taking it leaves it for the next.
  std::optional<std::string> take_env(const std::string& name) override {
    auto it = vars_.find(name);
    return it != vars_.end() ? it->second : EnvWrapper::take_env(name);
  }
  IoStatus set_env(const std::string& name, const std::string& value) override {
    vars_[name] = value;
    return {};
  }

 private:
  std::string root_;
  std::map<std::string, std::optional<std::string>> vars_;
  std::vector<std::string> stderr_lines_;
};

}  // namespace ml::desktop::testing
