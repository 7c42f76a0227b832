// Crash safety: the process dies at every flush point of a scenario, with or
// without losing what was not yet flushed, and the next opening must show
// every acknowledged transaction and nothing that was never committed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/database.h"
#include "storage/database_internal.h"
#include "storage/history_entry.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using ml::testing::FaultEnv;
using State = std::map<uint64_t, std::string>;  // page id -> text

struct CheckpointStep {};
using Step = std::variant<State, CheckpointStep>;  // a transaction writing those pages, or a checkpoint

enum class Loss { PowerLoss, ProcessCrash };

constexpr uint64_t kWatched[] = {2, 3, 4};

Status run_step(Database& db, const Step& step) {
  if (std::holds_alternative<CheckpointStep>(step)) return DatabaseTestAccess::checkpoint(db);
  ML_ASSIGN_OR_RETURN(Transaction tx, DatabaseTestAccess::begin(db));
  for (const auto& [page_id, text] : std::get<State>(step)) {
    ML_TRY(tx.write_page(*new_data_page(page_id - 1, as_bytes(text))));
  }
  return tx.commit();
}

State apply(State s, const Step& step) {
  if (const State* writes = std::get_if<State>(&step)) {
    for (const auto& [id, text] : *writes) s[id] = text;
  }
  return s;
}

State observe(Database& db) {
  State s;
  auto tx = DatabaseTestAccess::begin(db);
  EXPECT_TRUE(tx.ok());
  for (uint64_t id : kWatched) {
    auto page = tx->read_page(id);
    if (!page.ok()) continue;  // beyond the end, or a never-written zero slot
    std::string_view body = as_chars(page->body);
    s[id] = std::string(body.substr(0, body.find('\0')));
  }
  return s;
}

std::string show(const State& s) {
  std::string out = "{";
  for (const auto& [id, text] : s) out += std::to_string(id) + ":" + text + " ";
  return out + "}";
}

class CrashTest : public ::testing::Test {
 protected:
  // Number of successful flushes the whole scenario performs.
  int count_flushes(const std::vector<Step>& steps) {
    ml::testing::TempDir dir;
    FaultEnv env;
    auto db = Database::open(env, dir.file("c.ml"), as_bytes("pw"), ml::testing::cheap_kdf());
    EXPECT_TRUE(db.ok());
    int before = env.sync_count();
    for (const Step& s : steps) EXPECT_TRUE(run_step(**db, s).ok());
    return env.sync_count() - before;
  }

  void crash_everywhere(const std::vector<Step>& steps) {
    int flushes = count_flushes(steps);
    ASSERT_GT(flushes, 0);
    for (Loss loss : {Loss::PowerLoss, Loss::ProcessCrash}) {
      for (int k = 0; k <= flushes; ++k) crash_after(steps, k, loss);
    }
  }

  void crash_after(const std::vector<Step>& steps, int flushes_allowed, Loss loss) {
    SCOPED_TRACE("after " + std::to_string(flushes_allowed) + " flushes, " +
                 (loss == Loss::PowerLoss ? "power loss" : "process crash"));
    ml::testing::TempDir dir;
    FaultEnv env;
    const std::string path = dir.file("c.ml");
    auto db = Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
    ASSERT_TRUE(db.ok());

    env.die_after_syncs(flushes_allowed);
    State acknowledged;
    std::optional<State> in_doubt;  // the step that failed may or may not have landed
    for (const Step& step : steps) {
      if (run_step(**db, step).ok()) {
        acknowledged = apply(acknowledged, step);
      } else {
        in_doubt = apply(acknowledged, step);
        break;
      }
    }
    db->reset();
    if (loss == Loss::PowerLoss) env.drop_unsynced(); else env.revive();

    auto reopened = Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    State seen = observe(**reopened);
    EXPECT_TRUE(seen == acknowledged || (in_doubt && seen == *in_doubt))
        << "seen " << show(seen) << ", acknowledged " << show(acknowledged);
  }
};

TEST_F(CrashTest, OnePageCommit) { crash_everywhere({State{{2, "a"}}}); }

TEST_F(CrashTest, TwoTransactionsStayAtomicAndOrdered) {
  crash_everywhere({State{{2, "a"}, {3, "a"}}, State{{2, "b"}, {4, "b"}}});
}

TEST_F(CrashTest, Checkpoint) { crash_everywhere({State{{2, "a"}}, CheckpointStep{}, State{{3, "b"}}, CheckpointStep{}}); }

TEST_F(CrashTest, ReplayAtOpening) {
  // Committed work left in the log, then a crash during the opening that replays it.
  for (Loss loss : {Loss::PowerLoss, Loss::ProcessCrash}) {
    for (int k = 0; k <= 2; ++k) {
      SCOPED_TRACE(k);
      ml::testing::TempDir dir;
      FaultEnv env;
      const std::string path = dir.file("r.ml");
      {
        auto db = Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(run_step(**db, State{{2, "a"}, {3, "a"}}).ok());
      }
      env.die_after_syncs(k);
      (void)Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
      if (loss == Loss::PowerLoss) env.drop_unsynced(); else env.revive();
      auto db = Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      EXPECT_EQ(observe(**db), (State{{2, "a"}, {3, "a"}}));
    }
  }
}

TEST_F(CrashTest, Creation) {
  for (Loss loss : {Loss::PowerLoss, Loss::ProcessCrash}) {
    for (int k = 0; k <= 3; ++k) {
      SCOPED_TRACE(k);
      ml::testing::TempDir dir;
      FaultEnv env;
      const std::string path = dir.file("n.ml");
      env.die_after_syncs(k);
      (void)Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
      if (loss == Loss::PowerLoss) env.drop_unsynced(); else env.revive();
      auto db = Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      EXPECT_EQ((*db)->meta().next_record_id, 1u);
      EXPECT_EQ(*(*db)->page_count(), 1u);
    }
  }
}

// --- through the record store ------------------------------------------------

// A clock that stands still, so that two runs of a scenario store the same records.
class StillClockEnv final : public EnvWrapper {
 public:
  StillClockEnv() : EnvWrapper(default_env()) {}
  int64_t now_unix_nanos() override { return 1'700'000'000'000'000'000; }
};

// What a database shows: every live record (notes and history records) and
// the counter it would hand out next.
struct Shown {
  std::vector<Record> records;
  uint64_t next_id = 0;
  bool operator==(const Shown&) const = default;
};

Shown shown(Database& db) {
  auto all = db.list_all();
  EXPECT_TRUE(all.ok()) << all.error().to_string();
  return Shown{all.ok() ? *all : std::vector<Record>{}, db.meta().next_record_id};
}

std::string show(const Shown& s) {
  std::string out = "next " + std::to_string(s.next_id) + ":";
  for (const Record& r : s.records) {
    out += " " + std::to_string(r.id) + "=" + std::string(as_chars(r.payload)).substr(0, 40);
  }
  return out;
}

// Each command as the command layer runs it: the engine operation, then flush_cache.
using Command = std::function<Status(Database&)>;

template <typename T>
Status done(EResult<T> r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

Status then_flush(Database& db, Status st) {
  ML_TRY(std::move(st));
  return db.flush_cache();
}

const std::vector<Command>& commands() {
  static const std::vector<Command> list = {
      [](Database& db) -> Status { return then_flush(db, done(db.put("notes", as_bytes("first")))); },
      [](Database& db) { return then_flush(db, db.update(1, as_bytes("second"))); },  // entry 2
      [](Database& db) -> Status { return then_flush(db, done(db.put("notes", as_bytes("other")))); },
      [](Database& db) { return then_flush(db, db.delete_record(3)); },
      [](Database& db) { return then_flush(db, db.restore(1, 1)); },  // entry 4 keeps "second"
      [](Database& db) -> Status {
        // Replaces note 1 (entry 10 keeps it) and adds record 9.
        std::vector<Record> list = {Record{1, "notes", 1, 5000, 6000, false, to_bytes("imported")},
                                    Record{9, "notes", 1, 5000, 6000, false, to_bytes("nine")}};
        return then_flush(db, done(db.import_records(list)));
      },
      [](Database& db) { return then_flush(db, db.update(9, as_bytes("nine, edited"))); },
  };
  return list;
}

// A text of `size` bytes in lines, the same for the same seed.
std::string long_text(size_t size, unsigned seed) {
  std::string text;
  for (unsigned line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + " of text " + std::to_string(seed) + ": ";
    for (unsigned w = 0; w < 9; ++w) text += "word" + std::to_string((line * 31 + w * 7 + seed) % 97) + " ";
    text += "\n";
  }
  text.resize(size);
  return text;
}

// The same commands with notes too long for a page: their parts, the
// entries that share them, a note that grows long, and an import that writes
// records over the pages of a long note's parts.
const std::vector<Command>& long_commands() {
  static const std::vector<Command> list = {
      [](Database& db) -> Status { return then_flush(db, done(db.put("notes", as_bytes(long_text(14000, 1))))); },
      [](Database& db) {
        std::string edited = long_text(14000, 1);
        edited.replace(7000, 4, "EDIT");
        return then_flush(db, db.update(1, as_bytes(edited)));
      },
      [](Database& db) -> Status { return then_flush(db, done(db.put("notes", as_bytes("other")))); },
      [](Database& db) { return then_flush(db, db.update(db.meta().next_record_id - 1, as_bytes(long_text(9000, 2)))); },
      [](Database& db) { return then_flush(db, db.restore(1, 1)); },
      [](Database& db) { return then_flush(db, db.delete_record(db.meta().next_record_id - 1)); },
      [](Database& db) -> Status {
        // Records 2 and 3 are pages of note 1's parts: they move.
        std::vector<Record> list = {Record{2, "notes", 1, 5000, 6000, false, to_bytes("over a part")},
                                    Record{3, "notes", 1, 5000, 6000, false, to_bytes(long_text(9000, 3))}};
        return then_flush(db, done(db.import_records(list)));
      },
      [](Database& db) { return then_flush(db, db.update(1, as_bytes("short again"))); },
  };
  return list;
}

enum class Crash { PowerLoss, ProcessCrash, TornPowerLoss };

class CommandCrashTest : public ::testing::Test {
 protected:
  EResult<std::unique_ptr<Database>> open(FaultEnv& env, const std::string& path) {
    OpenOptions options = ml::testing::cheap_kdf();
    options.log_read_window = log_read_window_;
    auto db = Database::open(env, path, as_bytes("pw"), options);
    if (db.ok() && stream_every_page_) DatabaseTestAccess::stream_every_page(**db);
    return db;
  }

  // The state after each number of completed commands, and the flushes they take.
  void run_reference() {
    ml::testing::TempDir dir;
    FaultEnv env(clock_);
    auto db = open(env, dir.file("ref.ml"));
    ASSERT_TRUE(db.ok());
    states_.push_back(shown(**db));
    const int before = env.sync_count();
    for (const Command& c : *commands_) {
      ASSERT_TRUE(c(**db).ok());
      states_.push_back(shown(**db));
    }
    flushes_ = env.sync_count() - before;
  }

  void crash_after(int flushes_allowed, Crash crash, uint64_t seed) {
    SCOPED_TRACE("after " + std::to_string(flushes_allowed) + " flushes, crash kind " +
                 std::to_string(int(crash)) + ", seed " + std::to_string(seed));
    ml::testing::TempDir dir;
    FaultEnv env(clock_);
    const std::string path = dir.file("c.ml");
    auto db = open(env, path);
    ASSERT_TRUE(db.ok());
    env.die_after_syncs(flushes_allowed);
    size_t acknowledged = 0;
    bool failed = false;
    for (const Command& c : *commands_) {
      if (!c(**db).ok()) {
        failed = true;
        break;
      }
      ++acknowledged;
    }
    db->reset();
    switch (crash) {
      case Crash::PowerLoss: env.drop_unsynced(); break;
      case Crash::ProcessCrash: env.revive(); break;
      case Crash::TornPowerLoss: env.tear_unsynced(seed); break;
    }
    auto reopened = open(env, path);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    const Shown seen = shown(**reopened);
    // Every acknowledged command is there, and the one that failed either
    // whole or not at all.
    EXPECT_TRUE(seen == states_[acknowledged] || (failed && seen == states_[acknowledged + 1]))
        << "seen " << show(seen) << "\nacknowledged " << show(states_[acknowledged]);
    // The catalog of the reopened database agrees with what it holds.
    std::set<uint64_t> with_entries = {1, 3, 9};
    for (const Record& r : seen.records) {
      if (r.collection == VERSIONS_COLLECTION) with_entries.insert(decode_history_entry(r.payload)->record_id);
    }
    for (uint64_t id : with_entries) {
      auto history = (*reopened)->history(id);
      ASSERT_TRUE(history.ok());
      size_t entries = 0;
      for (const Record& r : seen.records) {
        if (r.collection == VERSIONS_COLLECTION && decode_history_entry(r.payload)->record_id == id) ++entries;
      }
      EXPECT_EQ(history->size(), entries) << "record " << id;
    }
  }

  void crash_at_every_flush_point() {
    for (int k = 0; k <= flushes_; ++k) {
      crash_after(k, Crash::PowerLoss, 0);
      crash_after(k, Crash::ProcessCrash, 0);
      for (uint64_t seed = 1; seed <= 4; ++seed) crash_after(k, Crash::TornPowerLoss, seed);
    }
  }

  StillClockEnv clock_;
  const std::vector<Command>* commands_ = &commands();
  std::vector<Shown> states_;
  int flushes_ = 0;
  // Batches go to the log file page by page as they are built, as a large
  // import's does, instead of whole at their commit.
  bool stream_every_page_ = false;
  // What the replay holds of the log at once (unset: the engine's own window).
  std::optional<size_t> log_read_window_;
};

TEST_F(CommandCrashTest, EveryFlushPointOfPutUpdateDeleteRestoreAndImport) {
  run_reference();
  ASSERT_EQ(states_.size(), commands().size() + 1);
  // One flush per commit and one for the checkpoint that ends each command.
  EXPECT_EQ(flushes_, 2 * int(commands().size()));
  crash_at_every_flush_point();
}

TEST_F(CommandCrashTest, EveryFlushPointWithLongNotes) {
  commands_ = &long_commands();
  run_reference();
  ASSERT_EQ(states_.size(), commands_->size() + 1);
  EXPECT_EQ(flushes_, 2 * int(commands_->size()));
  // Note 1's first parts took ids 2 and 3, which the import wrote over: it
  // still reads whole, its parts moved.
  EXPECT_EQ(states_.back().records.front().payload, to_bytes("short again"));
  crash_at_every_flush_point();
}

// As a large import's batch goes to the log while it is built, and is read
// back as any long log is: here every log is longer than the window of one
// page write through which the replay reads it.
TEST_F(CommandCrashTest, EveryFlushPointWithBatchesStreamedToTheLogAndReadBackAPageAtATime) {
  stream_every_page_ = true;
  log_read_window_ = 1;  // raised to one page write
  run_reference();
  ASSERT_EQ(states_.size(), commands().size() + 1);
  EXPECT_EQ(flushes_, 2 * int(commands().size()));  // streaming adds writes, not flushes
  crash_at_every_flush_point();
}

// A checkpoint leaves the emptying of the log unflushed; a power loss that
// undoes it brings back batches the page file already holds, and replaying
// them at the next opening changes nothing, however the next batch was torn.
TEST_F(CommandCrashTest, ReplayOfAnAlreadyCheckpointedLogIsHarmless) {
  for (uint64_t seed = 0; seed < 16; ++seed) {
    SCOPED_TRACE(seed);
    ml::testing::TempDir dir;
    FaultEnv env(clock_);
    const std::string path = dir.file("r.ml");
    auto db = open(env, path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(commands()[0](**db).ok());
    ASSERT_TRUE(commands()[1](**db).ok());
    const Shown acknowledged = shown(**db);
    // The next update commits, but its flush never happens.
    env.die_after_syncs(0);
    EXPECT_FALSE((*db)->update(1, as_bytes("never acknowledged")).ok());
    db->reset();
    if (seed == 0) env.drop_unsynced(); else env.tear_unsynced(seed);
    auto reopened = open(env, path);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_EQ(shown(**reopened), acknowledged) << show(shown(**reopened));
  }
}

}  // namespace
}  // namespace ml
