// FaultEnv: files that report every change to their env, which keeps the
// last synced image of each and can put it back.
#include "testing/fault_env.h"

#include <cerrno>

#include "storage/page.h"

namespace ml::testing {

class FaultFile final : public FileWrapper {
 public:
  FaultFile(FaultEnv& env, std::string path, std::unique_ptr<File> inner)
      : FileWrapper(std::move(inner)), env_(env), path_(std::move(path)) {}

  IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
    if (auto err = env_.check(FaultEnv::Op::Write)) return *err;
    return FileWrapper::write_at(offset, buf, n);
  }
  IoStatus set_length(uint64_t length) override {
    if (auto err = env_.check(FaultEnv::Op::SetLength)) return *err;
    return FileWrapper::set_length(length);
  }
  IoStatus sync() override {
    if (auto err = env_.check(FaultEnv::Op::Sync)) return *err;
    ML_TRY(FileWrapper::sync());
    ML_ASSIGN_OR_RETURN(uint64_t len, target().length());
    Bytes content(len);
    ML_TRY(read_exact_at(target(), 0, content.data(), content.size()));
    env_.synced(path_, std::move(content));
    return {};
  }

 private:
  FaultEnv& env_;
  std::string path_;
};

IoResult<std::unique_ptr<File>> FaultEnv::open_file(const std::string& path) {
  ML_ASSIGN_OR_RETURN(auto inner, target().open_file(path));
  if (!durable_.contains(path)) {
    // What is on disk when we first see a file counts as durable.
    ML_ASSIGN_OR_RETURN(uint64_t len, inner->length());
    Bytes content(len);
    ML_TRY(read_exact_at(*inner, 0, content.data(), content.size()));
    durable_.emplace(path, std::move(content));
  }
  return std::unique_ptr<File>(new FaultFile(*this, path, std::move(inner)));
}

void FaultEnv::fail_nth(Op op, int nth, IoError error) {
  injected_.push_back(Injected{op, nth, std::move(error)});
}

void FaultEnv::die_after_syncs(int n) {
  syncs_until_death_ = n;
  dead_ = n <= 0;
}

std::optional<IoError> FaultEnv::check(Op op) {
  if (dead_) return IoError::from_os(EIO);
  for (auto it = injected_.begin(); it != injected_.end(); ++it) {
    if (it->op == op && --it->remaining == 0) {
      IoError err = it->error;
      injected_.erase(it);
      return err;
    }
  }
  return std::nullopt;
}

void FaultEnv::synced(const std::string& path, Bytes content) {
  durable_[path] = std::move(content);
  ++syncs_;
  if (syncs_until_death_ && --*syncs_until_death_ <= 0) dead_ = true;
}

void FaultEnv::drop_unsynced() {
  for (const auto& [path, content] : durable_) {
    auto st = target().write_file(path, content);
    if (!st.ok()) std::abort();  // a test cannot go on from a half-restored disk
  }
  revive();
}

void FaultEnv::revive() {
  dead_ = false;
  syncs_until_death_.reset();
  injected_.clear();
}

}  // namespace ml::testing
