// The window's one command thread: requests from the page run there one at a
// time, in arrival order, so a slow command (the key derivation of an unlock)
// never freezes the window; each reply goes back to the main thread. One
// request, one reply: the page asks for what it shows (summaries, one note's
// text, the panel's figures), so no reply is large enough to need more.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ml-desktop/commands/app_state.h"
#include "platform/env.h"

namespace ml::desktop::shell {

class CommandThread {
 public:
  // Receives the wire reply of one request ({"ok": …} or {"error": …}).
  using Done = std::function<void(std::string reply)>;
  // Runs a function on the main thread, later.
  using PostToMain = std::function<void(std::function<void()>)>;

  CommandThread(AppState& state, Env& env, PostToMain post);
  // Lets the running command finish, drops the waiting ones and joins.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues one request text ({"cmd": …, "args": …}); `done` is called on the
  // main thread with its reply, once, replies in the order of the requests.
  // The text is wiped once it has run.
  void submit(std::string request, Done done);

 private:
  struct Job {
    std::string request;
    Done done;
  };
  void run();

  AppState& state_;
  Env& env_;
  PostToMain post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once everything above exists
};

}  // namespace ml::desktop::shell
