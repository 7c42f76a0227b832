// The file thread's queue.
#include "ml-desktop/shell/file_thread.h"

namespace ml::desktop::shell {

// thread_ is declared last, so run() starts only once post_, the mutex, queue and flag exist.
FileThread::FileThread(PostToMain post) : post_(std::move(post)), thread_([this] { run(); }) {}

FileThread::~FileThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Waiting jobs are dropped and their done is never called; a job run() already took still
    // finishes and posts its reply.
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void FileThread::submit(Job job, Done done) {
  {
    std::lock_guard lock(mutex_);
    // Once stopping, a submission is discarded unrun.
    if (stopping_) return;
    queue_.push_back({std::move(job), std::move(done)});
  }
  wake_.notify_one();
}

void FileThread::run() {
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The job runs outside the lock, so submit never waits for a slow read.
    std::string reply = next.job();
    post_([done = std::move(next.done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
  }
}

}  // namespace ml::desktop::shell
