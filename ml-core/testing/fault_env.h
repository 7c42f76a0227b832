// FaultEnv: a test Env that wraps a real one and remembers, per file, what has
// reached stable storage. It can
//   - simulate a power loss: every file goes back to its content as of its
//     last sync (or its first open), dropping whatever was written since;
//   - let the "process die" after a given number of successful syncs: from
//     then on every write, truncation and sync fails, so nothing more lands;
//   - fail one chosen future operation with a chosen error.
// It also captures the standard-error lines instead of printing them.
// Files opened through it must not outlive it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace ml::testing {

class FaultEnv final : public EnvWrapper {
 public:
  enum class Op { Write, Sync, SetLength };

  explicit FaultEnv(Env& base = default_env()) : EnvWrapper(base) {}

  // The nth (1-based) next operation of kind `op` fails with `error`, once.
  void fail_nth(Op op, int nth, IoError error);
  // After `n` more successful syncs, everything that changes a file fails.
  void die_after_syncs(int n);
  bool dead() const { return dead_; }
  // Successful syncs so far.
  int sync_count() const { return syncs_; }

  // Power loss: restores every known file to its synced content and revives.
  void drop_unsynced();
  // Process crash without power loss: every write stays; the env revives.
  void revive();

  const std::vector<std::string>& stderr_lines() const { return stderr_lines_; }

  // Env
  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override;
  void stderr_line(std::string_view line) override { stderr_lines_.emplace_back(line); }

 private:
  friend class FaultFile;
  // An injected or "dead process" failure for `op`, or nothing.
  std::optional<IoError> check(Op op);
  void synced(const std::string& path, Bytes content);

  struct Injected {
    Op op;
    int remaining;
    IoError error;
  };

  std::map<std::string, Bytes> durable_;  // path -> content at the last sync
  std::vector<Injected> injected_;
  std::optional<int> syncs_until_death_;
  bool dead_ = false;
  int syncs_ = 0;
  std::vector<std::string> stderr_lines_;
};

}  // namespace ml::testing
