// The window's file thread: the page's file reads and writes run there one at
// a time, in the order they arrived, so a large file or a slow disk never
// freezes the window; each reply goes back to the main thread. Apart from the
// command thread, so a file being read never waits for a command (or the
// reverse).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ml::desktop::shell {

class FileThread {
 public:
  // Produces the wire reply of one call, on the file thread.
  using Job = std::function<std::string()>;
  // Receives that reply, on the main thread.
  using Done = std::function<void(std::string reply)>;
  // Runs a function on the main thread, later.
  using PostToMain = std::function<void(std::function<void()>)>;

  explicit FileThread(PostToMain post);
  // Lets the running job finish, drops the waiting ones and joins.
  ~FileThread();
  FileThread(const FileThread&) = delete;
  FileThread& operator=(const FileThread&) = delete;

  void submit(Job job, Done done);

 private:
  struct Queued {
    Job job;
    Done done;
  };
  void run();

  PostToMain post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  std::thread thread_;        // last: starts once everything above exists
};

}  // namespace ml::desktop::shell
