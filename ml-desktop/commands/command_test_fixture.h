// A test fixture that runs commands through the dispatcher against its own
// application state and a DesktopTestEnv in a temporary directory, with
// helpers that expect an answer or a failure message. Used by tests only.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>

#include <string>
#include <utility>
#include <string_view>

#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/dispatcher.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml::desktop::testing {

class CommandTest : public ::testing::Test {
 protected:
  Answer call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return dispatch(state, env, cmd, args);
  }
  Json ok(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
    Answer a = call(cmd, args);
    EXPECT_TRUE(a.ok()) << cmd << " failed: " << (a.ok() ? "" : a.error());
    return a.ok() ? a.value() : Json();
  }
  std::string fail(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
    Answer a = call(cmd, args);
    EXPECT_FALSE(a.ok()) << cmd << " answered " << (a.ok() ? a.value().dump() : "");
    return a.ok() ? "" : a.error();
  }

  // Runs a shell command line (another process, e.g. the CLI) and returns its
  // exit status with everything it wrote to standard output and error.
  // (On Windows the line goes to cmd.exe, which knows no "NAME=value command".)
  static std::pair<int, std::string> run_process(const std::string& command_line) {
#ifdef _WIN32
    FILE* child = ::_popen((command_line + " 2>&1").c_str(), "rb");
#else
    FILE* child = ::popen((command_line + " 2>&1").c_str(), "r");
#endif
    if (child == nullptr) return {-1, "popen failed"};
    std::string output;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, child)) output.append(buf, n);
#ifdef _WIN32
    return {::_pclose(child), output};
#else
    const int status = ::pclose(child);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
#endif
  }

  ml::testing::TempDir tmp;
  DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
};

}  // namespace ml::desktop::testing
