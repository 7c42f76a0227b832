// The window's file thread: jobs run off the calling thread, one at a time in
// arrival order, and each reply is handed to the main-thread poster.
#include "ml-desktop/shell/file_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ml::desktop::shell {
namespace {

TEST(FileThreadTest, JobsRunOffTheCallerAndRepliesArriveThroughThePosterInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> posted;  // the "main thread" queue
  std::vector<std::thread::id> job_threads;
  std::vector<std::string> replies;
  const auto caller = std::this_thread::get_id();
  {
    FileThread files([&](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(fn));
      changed.notify_all();
    });
    for (int i = 0; i < 5; ++i)
      files.submit(
          [&, i] {
            std::lock_guard lock(mutex);
            job_threads.push_back(std::this_thread::get_id());
            return std::to_string(i);
          },
          [&](std::string reply) { replies.push_back(std::move(reply)); });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return posted.size() == 5; }));
  }
  // Nothing is answered until the main thread runs what was posted.
  EXPECT_TRUE(replies.empty());
  for (auto& fn : posted) fn();
  EXPECT_EQ(replies, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  for (auto id : job_threads) EXPECT_NE(id, caller);
}

}  // namespace
}  // namespace ml::desktop::shell
