// AppState: the one piece of state the desktop layer keeps between commands —
// the slot holding the open database, behind a lock that breaks for good when
// a command faults while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ml-desktop/commands/title.h"
#include "storage/database.h"

namespace ml::desktop {

inline constexpr std::string_view POISONED_LOCK_MESSAGE = "poisoned lock: another task failed inside";

class AppState {
 public:
  // `open_options` is handed to every open of a database; the programs use the
  // defaults, tests ask for cheap key-derivation costs.
  explicit AppState(OpenOptions open_options = {}) : open_options_(std::move(open_options)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Exclusive access to the `db` slot for as long as the guard lives. A guard
  // destroyed while an exception unwinds through it marks the lock broken, so
  // whatever state the faulting command left behind is never trusted again.
  class DbGuard {
   public:
    ~DbGuard();
    DbGuard(const DbGuard&) = delete;
    DbGuard& operator=(const DbGuard&) = delete;

    // Broken locks still grant access; callers check this and give up.
    bool broken() const { return state_.broken_; }
    Database* db() const { return state_.db_.get(); }
    // Replaces the slot's content; the database that was there is closed.
    void reset(std::unique_ptr<Database> db = nullptr) {
      state_.db_ = std::move(db);
      state_.figures_.reset();
      state_.titles_.clear();
    }

    // Figures of the open database's records that take a walk over all of
    // them (the status panel's), kept with the change count they were
    // computed at (Database::changes) until the database changes.
    struct RecordFigures {
      uint64_t changes = 0;
      uint64_t notes = 0;
      uint64_t export_bytes = 0;
    };
    std::optional<RecordFigures>& record_figures() const { return state_.figures_; }
    // The titles of the open database's records (see TitleCache).
    TitleCache& titles() const { return state_.titles_; }

   private:
    friend class AppState;
    explicit DbGuard(AppState& state);

    AppState& state_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
  };

  DbGuard lock_db() { return DbGuard(*this); }

  const OpenOptions& open_options() const { return open_options_; }

  // Test support: a function run inside every database command while the lock
  // is held, given the command's name. Tests make it throw to fault a command;
  // nothing else sets it.
  using FaultHook = std::function<void(std::string_view command)>;
  void set_fault_hook_for_testing(FaultHook hook) { fault_hook_ = std::move(hook); }
  void run_fault_hook(std::string_view command) const {
    if (fault_hook_) fault_hook_(command);
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_; never cleared
  std::unique_ptr<Database> db_;  // guarded by mutex_
  std::optional<DbGuard::RecordFigures> figures_;  // guarded by mutex_; of db_
  TitleCache titles_;  // guarded by mutex_; of db_
  const OpenOptions open_options_;
  FaultHook fault_hook_;
};

}  // namespace ml::desktop
