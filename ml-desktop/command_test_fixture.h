// A test fixture that runs commands through the dispatcher against its own
// application state and a DesktopTestEnv in a temporary directory, with
// helpers that expect an answer or a failure message. Used by tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ml-desktop/desktop_test_env.h"
#include "ml-desktop/dispatcher.h"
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

  ml::testing::TempDir tmp;
  DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
};

}  // namespace ml::desktop::testing
