// The command thread's two queues.
#include "ml-desktop/shell/command_thread.h"

#include "ml-desktop/commands/dispatcher.h"
#include "ml-desktop/commands/request.h"

namespace ml::desktop::shell {

CommandThread::CommandThread(AppState& state, Env& env, PostToMain post, std::unique_ptr<ReplyCarrier> carrier)
    : state_(state), env_(env), post_(std::move(post)), carrier_(std::move(carrier)), thread_([this] { run(); }) {}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    give_way_.store(true, std::memory_order_relaxed);  // a long read need not finish for nobody
    for (auto* queue : {&user_, &background_}) {
      for (auto& job : *queue) wipe_string(job.request);
      queue->clear();
    }
  }
  wake_.notify_one();
  thread_.join();
}

void CommandThread::submit(std::string request, Done done, Priority priority, std::vector<uint64_t> page_has) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      wipe_string(request);
      return;
    }
    if (priority == Priority::User) {
      user_.push_back({std::move(request), std::move(done), std::move(page_has)});
      give_way_.store(true, std::memory_order_relaxed);
    } else {
      background_.push_back({std::move(request), std::move(done), std::move(page_has)});
    }
  }
  wake_.notify_one();
}

void CommandThread::run() {
  const GiveWay give_way = [this] { return give_way_.load(std::memory_order_relaxed); };
  auto send = [this](std::string reply, Done done, const std::vector<uint64_t>& page_has) {
    if (carrier_) reply = carrier_->carry(std::move(reply), page_has, state_.db_generation());
    post_([done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
  };
  for (;;) {
    Job job;
    bool background = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !user_.empty() || !background_.empty() || !uncarried_.empty(); });
      if (stopping_) return;
      if (user_.empty() && !uncarried_.empty()) {
        Uncarried next = std::move(uncarried_.front());
        uncarried_.pop_front();
        lock.unlock();
        send(std::move(next.reply), std::move(next.done), next.page_has);
        continue;
      }
      background = user_.empty();
      std::deque<Job>& queue = background ? background_ : user_;
      job = std::move(queue.front());
      queue.pop_front();
      give_way_.store(false, std::memory_order_relaxed);
    }
    std::string reply;
    if (!background) {
      reply = reply_line(answer_owned_request(state_, env_, std::move(job.request)));  // freed once parsed
    } else {
      // The text is kept while the command runs: it may have to run again.
      Answer answer = answer_request(state_, env_, job.request, give_way);
      if (gave_way(answer)) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          wipe_string(job.request);
          return;
        }
        background_.push_front(std::move(job));
        continue;
      }
      reply = reply_line(std::move(answer));
    }
    wipe_string(job.request);
    if (background && carrier_ && give_way_.load(std::memory_order_relaxed)) {
      // Carrying a large reply takes a while: the user request waiting goes first.
      uncarried_.push_back({std::move(reply), std::move(job.done), std::move(job.page_has)});
      continue;
    }
    send(std::move(reply), std::move(job.done), job.page_has);
  }
}

}  // namespace ml::desktop::shell
