// The command thread's queue.
#include "ml-desktop/shell/command_thread.h"

#include "ml-desktop/commands/request.h"

namespace ml::desktop::shell {

CommandThread::CommandThread(AppState& state, Env& env, PostToMain post)
    : state_(state), env_(env), post_(std::move(post)), thread_([this] { run(); }) {}

// Waiting requests are wiped before the queue is cleared, so their text does not linger in freed
// memory. A command already running finishes before join returns, and its reply is still posted.
CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& job : jobs_) wipe_string(job.request);
    jobs_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void CommandThread::submit(std::string request, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // After shutdown has begun, the request is wiped and dropped, and `done` is never called.
      wipe_string(request);
      return;
    }
    jobs_.push_back({std::move(request), std::move(done)});
  }
  wake_.notify_one();
}

void CommandThread::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // stopping_ is checked before the queue, so once the destructor sets it no queued job
      // starts.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::string reply = reply_line(answer_owned_request(state_, env_, std::move(job.request)));  // freed once parsed
    // The reply is built on the command thread; only the call to `done` crosses to the main
    // thread.
    post_([done = std::move(job.done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
  }
}

}  // namespace ml::desktop::shell
