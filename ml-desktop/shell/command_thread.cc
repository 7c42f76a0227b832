// The command thread's queue.
#include "ml-desktop/shell/command_thread.h"

#include "ml-desktop/commands/request.h"

namespace ml::desktop::shell {

CommandThread::CommandThread(AppState& state, Env& env, PostToMain post, std::unique_ptr<ReplyCarrier> carrier)
    : state_(state), env_(env), post_(std::move(post)), carrier_(std::move(carrier)), thread_([this] { run(); }) {}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& job : queue_) wipe_string(job.request);
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void CommandThread::submit(std::string request, Done done, std::vector<uint64_t> page_has) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      wipe_string(request);
      return;
    }
    queue_.push_back({std::move(request), std::move(done), std::move(page_has)});
  }
  wake_.notify_one();
}

void CommandThread::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string reply = reply_line(answer_owned_request(state_, env_, std::move(job.request)));  // freed once parsed
    wipe_string(job.request);
    if (carrier_) reply = carrier_->carry(std::move(reply), job.page_has, state_.db_generation());
    post_([done = std::move(job.done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
  }
}

}  // namespace ml::desktop::shell
