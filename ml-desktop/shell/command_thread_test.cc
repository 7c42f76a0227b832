// The window's command thread: requests run off the calling thread, one at a
// time in arrival order; each reply is handed to the main-thread poster.
#include "ml-desktop/shell/command_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "interchange/export_document.h"
#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/dispatcher.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml::desktop::shell {
namespace {

// A command thread's surroundings: its state and environment, and the "main
// thread" queue its poster fills.
struct Surroundings {
  // The poster to give the command thread: queues `fn` for the main thread.
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(fn));
      poster_threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }

  ml::testing::TempDir tmp;
  testing::DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> posted;   // guarded by mutex: the "main thread" queue
  std::vector<std::thread::id> poster_threads;  // guarded by mutex: who posted each
};

TEST(CommandThreadTest, RepliesArriveThroughThePosterInArrivalOrder) {
  Surroundings around;
  auto& [tmp, env, state, mutex, changed, posted, poster_threads] = around;
  {
    CommandThread commands(state, env, around.poster());
    std::vector<std::string> replies;
    const std::vector<std::string> requests = {
        R"({"cmd": "open_db", "args": {"name": "notes", "passphrase": "p"}})",
        R"({"cmd": "put", "args": {"collection": "notes", "payload": "one"}})",
        R"({"cmd": "put", "args": {"collection": "notes", "payload": "two"}})",
        R"({"cmd": "page_count", "args": "bad"})",
        R"({"cmd": "close_db"})",
        R"({"cmd": "page_count"})",
    };
    for (const auto& r : requests) commands.submit(r, [&](std::string reply) { replies.push_back(std::move(reply)); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return posted.size() == requests.size(); }));
    }
    // Nothing is answered until the main thread runs what was posted.
    EXPECT_TRUE(replies.empty());
    for (auto& fn : posted) fn();
    ASSERT_EQ(replies.size(), requests.size());
    EXPECT_EQ(replies[0].rfind(R"({"ok":{"path":)", 0), 0u) << replies[0];
    EXPECT_EQ(replies[1], R"({"ok":1})");
    EXPECT_EQ(replies[2], R"({"ok":2})");
    EXPECT_EQ(replies[3].rfind(R"({"error":)", 0), 0u) << replies[3];
    EXPECT_EQ(replies[4], R"({"ok":null})");
    EXPECT_EQ(replies[5], R"({"error":"no database is open"})");
  }
  for (auto id : poster_threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace ml::desktop::shell
