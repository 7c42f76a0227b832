// The command thread's two queues.
#include "ml-desktop/shell/command_thread.h"

#include "ml-desktop/commands/dispatcher.h"
#include "ml-desktop/commands/request.h"

namespace ml::desktop::shell {

CommandThread::CommandThread(AppState& state, Env& env, PostToMain post, std::unique_ptr<ReplyCarrier> carrier,
                             std::shared_ptr<ReplyParts> parts)
    : state_(state),
      env_(env),
      post_(std::move(post)),
      carrier_(std::move(carrier)),
      parts_(std::move(parts)),
      thread_([this] { run(); }) {}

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
  for (Uncarried& u : uncarried_) wipe_string(u.reply);
}

void CommandThread::submit(std::string request, Done done, Priority priority, std::vector<uint64_t> page_has,
                           bool in_pieces) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      wipe_string(request);
      return;
    }
    if (priority == Priority::User) {
      user_.push_back({std::move(request), std::move(done), std::move(page_has), in_pieces});
      give_way_.store(true, std::memory_order_relaxed);
    } else {
      background_.push_back({std::move(request), std::move(done), std::move(page_has), in_pieces});
    }
  }
  wake_.notify_one();
}

void CommandThread::run() {
  const GiveWay give_way = [this] { return give_way_.load(std::memory_order_relaxed); };
  auto post = [this](std::string reply, Done done) {
    if (!parts_) return post_([done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
    post_([parts = parts_, generation = state_.db_generation(), done = std::move(done),
           reply = std::move(reply)]() mutable {
      parts->keep_only(generation);
      done(std::move(reply));
    });
  };
  // The wire the carrier made: a head goes with its pieces after it, each
  // posted as soon as it is made, so that the page parses one while the next
  // is made and sent.
  auto post_wire = [&](std::string wire, Done done) {
    const std::optional<ReplyCarrier::Piece> head = carrier_->pieces_announced();
    if (!head) return post(std::move(wire), std::move(done));
    post_([parts = parts_, set = head->set, count = head->count, generation = state_.db_generation(),
           done = std::move(done), wire = std::move(wire)]() mutable {
      parts->announce(set, count, generation);
      done(std::move(wire));
    });
    while (std::optional<ReplyCarrier::Piece> piece = carrier_->next_piece()) {
      post_([parts = parts_, piece = *std::move(piece)]() mutable {
        parts->put(piece.set, piece.index, std::move(piece.wire));
      });
    }
  };
  auto send = [&](std::string reply, Done done, const std::vector<uint64_t>& page_has, bool in_pieces) {
    if (!carrier_) return post(std::move(reply), std::move(done));
    reply = carrier_->carry(std::move(reply), page_has, state_.db_generation(), in_pieces && parts_);
    post_wire(std::move(reply), std::move(done));
  };
  // A background reply's carrying gives way to a user request as its reading did.
  auto send_background = [&](Uncarried next) {
    if (next.generation != state_.db_generation()) {
      wipe_string(next.reply);
      return post(reply_line(Answer(std::string(kReplyOutlived))), std::move(next.done));
    }
    std::optional<std::string> wire =
        carrier_->carry(next.reply, next.page_has, next.generation, give_way, next.in_pieces && parts_);
    if (!wire) {
      uncarried_.push_front(std::move(next));
      return;
    }
    wipe_string(next.reply);
    post_wire(*std::move(wire), std::move(next.done));
  };
  for (;;) {
    Job job;
    bool background = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !user_.empty() || !background_.empty() || !uncarried_.empty(); });
      if (user_.empty() && std::chrono::steady_clock::now() < quiet_until_) {
        wake_.wait_until(lock, quiet_until_, [&] { return stopping_ || !user_.empty(); });
      }
      if (stopping_) return;
      if (user_.empty() && !uncarried_.empty()) {
        Uncarried next = std::move(uncarried_.front());
        uncarried_.pop_front();
        give_way_.store(false, std::memory_order_relaxed);
        lock.unlock();
        send_background(std::move(next));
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
    if (background && carrier_) {
      // Carrying a large reply takes a while: a user request waiting goes first.
      Uncarried next{std::move(reply), std::move(job.done), std::move(job.page_has), job.in_pieces,
                     state_.db_generation()};
      if (give_way_.load(std::memory_order_relaxed)) {
        uncarried_.push_back(std::move(next));
      } else {
        send_background(std::move(next));
      }
      continue;
    }
    send(std::move(reply), std::move(job.done), job.page_has, job.in_pieces);
    if (!background) quiet_until_ = std::chrono::steady_clock::now() + kQuietAfterUser;
  }
}

}  // namespace ml::desktop::shell
