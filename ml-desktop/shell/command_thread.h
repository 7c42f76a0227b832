// The window's one command thread: requests from the page run there one at a
// time, in the order they arrived, so a slow command (the key derivation of an
// unlock) never freezes the window; each reply goes back to the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/shell/reply_carrier.h"
#include "platform/env.h"

namespace ml::desktop::shell {

class CommandThread {
 public:
  // Receives the wire reply of one request ({"ok": …} or {"error": …}).
  using Done = std::function<void(std::string reply)>;
  // Runs a function on the main thread, later.
  using PostToMain = std::function<void(std::function<void()>)>;

  // With a carrier, large replies go to the page as deltas (reply_carrier.h).
  CommandThread(AppState& state, Env& env, PostToMain post, std::unique_ptr<ReplyCarrier> carrier = nullptr);
  // Lets the running command finish, drops the waiting ones and joins.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues one request text ({"cmd": …, "args": …}); `done` is called on the
  // main thread with its reply. The text is wiped once it has run.
  // `page_has`: the kept replies the page holds, for the carrier.
  void submit(std::string request, Done done, std::vector<uint64_t> page_has = {});

 private:
  struct Job {
    std::string request;
    Done done;
    std::vector<uint64_t> page_has;
  };
  void run();

  AppState& state_;
  Env& env_;
  PostToMain post_;
  std::unique_ptr<ReplyCarrier> carrier_;  // used on the command thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once everything above exists
};

}  // namespace ml::desktop::shell
