// The window's one command thread: requests from the page run there one at a
// time, so a slow command (the key derivation of an unlock) never freezes the
// window; each reply goes back to the main thread. Requests the user waits for
// go first: a background request (the status panel's refresh) runs only when
// none of them waits, and a read among them stops for one that arrives.
#pragma once

#include <atomic>
#include <chrono>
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

// What the page is answered instead of a background reply whose database was
// locked (or replaced) before the reply could be sent.
inline constexpr std::string_view kReplyOutlived = "the database this reply came from is no longer open";

class CommandThread {
 public:
  // Receives the wire reply of one request ({"ok": …} or {"error": …}).
  using Done = std::function<void(std::string reply)>;
  // Runs a function on the main thread, later.
  using PostToMain = std::function<void(std::function<void()>)>;

  // Background work starts only once no user request has been answered for
  // this long: the reply just sent is still on its way to the page, which
  // often follows it with a request of its own (a save, with the list it
  // refreshes), and a background read started meanwhile would take the cores
  // they need.
  static constexpr std::chrono::milliseconds kQuietAfterUser{50};

  enum class Priority {
    User,        // someone waits for it: runs before every background request still waiting
    Background,  // nobody waits for it: runs when no user request waits, gives way to one that arrives
  };

  // With a carrier, large replies go to the page as deltas (reply_carrier.h);
  // with `parts` too, a large whole reply asked for in pieces goes as a head,
  // and its other pieces to `parts` (on the main thread) as they are made.
  CommandThread(AppState& state, Env& env, PostToMain post, std::unique_ptr<ReplyCarrier> carrier = nullptr,
                std::shared_ptr<ReplyParts> parts = nullptr);
  // Lets the running command finish (a background read stops early), drops
  // the waiting ones and joins.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues one request text ({"cmd": …, "args": …}); `done` is called on the
  // main thread with its reply, once. Requests of one priority run in arrival
  // order. A user request that arrives while a background one runs asks it to
  // give way: a command that only reads stops at its next check and goes back
  // to the head of the background queue, to run again from the start once no
  // user request waits; no reply is made for the run that stopped. A command
  // that changes anything runs to its end whatever arrives. The text is wiped
  // once it has run. `page_has`: the kept replies the page holds, for the
  // carrier; a background reply waiting for the carrier lets user requests
  // go first too. `in_pieces`: the page can take the reply in pieces.
  void submit(std::string request, Done done, Priority priority = Priority::User, std::vector<uint64_t> page_has = {},
              bool in_pieces = false);

 private:
  struct Job {
    std::string request;
    Done done;
    std::vector<uint64_t> page_has;
    bool in_pieces = false;
  };
  void run();

  AppState& state_;
  Env& env_;
  PostToMain post_;
  std::unique_ptr<ReplyCarrier> carrier_;  // used on the command thread only
  std::shared_ptr<ReplyParts> parts_;      // used on the main thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> user_;        // guarded by mutex_
  std::deque<Job> background_;  // guarded by mutex_
  // Background replies not yet through the carrier: a user request that came
  // meanwhile goes first. One whose database changed in between (the user
  // locked it, or unlocked another) is dropped, not carried: the page must not
  // get a closed database's plaintext, nor keep it to build deltas on.
  // The command thread's own.
  struct Uncarried {
    std::string reply;
    Done done;
    std::vector<uint64_t> page_has;
    bool in_pieces = false;
    uint64_t generation = 0;  // the database's when the command ran
  };
  std::deque<Uncarried> uncarried_;
  bool stopping_ = false;       // guarded by mutex_
  std::chrono::steady_clock::time_point quiet_until_{};  // the command thread's: see kQuietAfterUser
  // Asked by the running background command; raised by every user request
  // (and at the end), lowered under mutex_ as each job starts.
  std::atomic<bool> give_way_{false};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace ml::desktop::shell
