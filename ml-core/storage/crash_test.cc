// Crash safety: the process dies at every flush point of a scenario, with or
// without losing what was not yet flushed, and the next opening must show
// every acknowledged transaction and nothing that was never committed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/database.h"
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
  if (std::holds_alternative<CheckpointStep>(step)) return db.checkpoint();
  ML_ASSIGN_OR_RETURN(Transaction tx, db.begin());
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
  auto tx = db.begin();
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

}  // namespace
}  // namespace ml
