// The window's command thread: requests run off the calling thread, one at a
// time, user requests in arrival order before background ones, a background
// read stopping for a user request and running again later; each reply is
// handed to the main-thread poster.
#include "ml-desktop/shell/command_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "interchange/export_document.h"
#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/dispatcher.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml::desktop::shell {
namespace {

// A command thread's surroundings: its state and environment, and the "main
// thread" queue its poster fills.
struct Surroundings {
  // The poster to give the command thread: queues `fn` for the main thread.
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(fn));
      poster_threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }

  ml::testing::TempDir tmp;
  testing::DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> posted;   // guarded by mutex: the "main thread" queue
  std::vector<std::thread::id> poster_threads;  // guarded by mutex: who posted each
};

TEST(CommandThreadTest, RepliesArriveThroughThePosterInArrivalOrder) {
  Surroundings around;
  auto& [tmp, env, state, mutex, changed, posted, poster_threads] = around;
  {
    CommandThread commands(state, env, around.poster());
    std::vector<std::string> replies;
    const std::vector<std::string> requests = {
        R"({"cmd": "open_db", "args": {"name": "notes", "passphrase": "p"}})",
        R"({"cmd": "put", "args": {"collection": "notes", "payload": "one"}})",
        R"({"cmd": "put", "args": {"collection": "notes", "payload": "two"}})",
        R"({"cmd": "page_count", "args": "bad"})",
        R"({"cmd": "close_db"})",
        R"({"cmd": "page_count"})",
    };
    for (const auto& r : requests) commands.submit(r, [&](std::string reply) { replies.push_back(std::move(reply)); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return posted.size() == requests.size(); }));
    }
    // Nothing is answered until the main thread runs what was posted.
    EXPECT_TRUE(replies.empty());
    for (auto& fn : posted) fn();
    ASSERT_EQ(replies.size(), requests.size());
    EXPECT_EQ(replies[0].rfind(R"({"ok":{"path":)", 0), 0u) << replies[0];
    EXPECT_EQ(replies[1], R"({"ok":1})");
    EXPECT_EQ(replies[2], R"({"ok":2})");
    EXPECT_EQ(replies[3].rfind(R"({"error":)", 0), 0u) << replies[3];
    EXPECT_EQ(replies[4], R"({"ok":null})");
    EXPECT_EQ(replies[5], R"({"error":"no database is open"})");
  }
  for (auto id : poster_threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A large list asked for in pieces: its head is the reply, the other pieces
// reach the parts holder on the main thread, and together they are the list
// the same request answers whole.
TEST(CommandThreadTest, AListAskedForInPiecesGoesAsAHeadAndPiecesOfTheWholeList) {
  Surroundings around;
  auto& [tmp, env, state, mutex, changed, posted, poster_threads] = around;
  ReplyCarrier::Limits limits;
  limits.first_piece_bytes = 1024;
  limits.piece_bytes = 32 * 1024;
  auto parts = std::make_shared<ReplyParts>();
  std::vector<Record> records;
  for (uint64_t id = 1; id <= 300; ++id) {
    const std::string text = "note " + std::to_string(id) + " lì " + std::string(400, 'x');
    records.push_back({id, "notes", 1, 1000, 1000, false, Bytes(text.begin(), text.end())});
  }
  const nlohmann::json import = {{"cmd", "import_json"}, {"args", {{"json", write_export_document(records, 0).value()}}}};
  const std::string list = R"({"cmd": "list", "args": {"collection": "notes"}})";
  std::vector<std::string> replies;
  {
    CommandThread commands(state, env, around.poster(), std::make_unique<ReplyCarrier>(limits), parts);
    auto keep = [&](std::string reply) { replies.push_back(std::move(reply)); };
    commands.submit(R"({"cmd": "open_db", "args": {"name": "notes", "passphrase": "p"}})", keep);
    commands.submit(import.dump(), keep);
    commands.submit(list, keep, CommandThread::Priority::User, {}, true);
    commands.submit(list, keep);
    while (replies.size() < 4) {
      std::vector<std::function<void()>> fns;
      {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !posted.empty(); }));
        fns.swap(posted);
      }
      for (auto& fn : fns) fn();
    }
  }
  const std::string& head = replies[2];
  ASSERT_EQ(head.rfind(R"({"parts":[)", 0), 0u) << head.substr(0, 100);
  const nlohmann::json announced = nlohmann::json::parse(head);
  nlohmann::json assembled = announced["ok"];
  const size_t count = announced["parts"][1];
  EXPECT_GE(count, 3u);
  for (size_t k = 1; k < count; ++k) {
    std::string piece;
    parts->ask(announced["parts"][0], k, state.db_generation(), [&](std::string wire) { piece = std::move(wire); });
    ASSERT_EQ(piece.rfind('[', 0), 0u) << "piece " << k << ": " << piece.substr(0, 100);
    for (auto& element : nlohmann::json::parse(piece)) assembled.push_back(std::move(element));
  }
  EXPECT_EQ(assembled, nlohmann::json::parse(replies[3])["ok"]);
  EXPECT_EQ(assembled.size(), 300u);
  EXPECT_EQ(parts->held_sets(), 0u);
}

// A command thread whose commands can be held: a database command named by
// hold_next waits (inside the dispatcher, before its body) until release()
// while the test queues more. Every database command's name
// is noted as it runs; replies are kept in the order they were posted.
class HeldCommandThreadTest : public ::testing::Test {
 protected:
  using Priority = CommandThread::Priority;

  void SetUp() override {
    state.set_fault_hook_for_testing([this](std::string_view cmd) {
      std::unique_lock lock(mutex);
      ran.emplace_back(cmd);
      ran_at.push_back(std::chrono::steady_clock::now());
      if (cmd != hold || held) return;
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    commands = std::make_unique<CommandThread>(state, env, poster());
  }
  CommandThread::PostToMain poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(fn));
      changed.notify_all();
    };
  }
  void TearDown() override { commands.reset(); }

  void submit(std::string request, Priority priority = Priority::User) {
    commands->submit(std::move(request), [this](std::string reply) { replies.push_back(std::move(reply)); },
                     priority);
  }
  // Submits `request` and returns its reply, once every earlier one has come.
  std::string run(std::string request) {
    submit(std::move(request));
    return take_replies(1).back();
  }
  // The next run of `cmd` waits inside the dispatcher until release().
  void hold_next(std::string cmd) {
    std::lock_guard lock(mutex);
    std::tie(hold, held, released) = std::tuple(std::move(cmd), false, false);
  }
  void wait_until_held() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Waits for `count` more replies and hands them over (the main thread's part).
  std::vector<std::string> take_replies(size_t count) {
    std::vector<std::function<void()>> fns;
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return posted.size() >= count; }));
      fns.swap(posted);
    }
    for (auto& fn : fns) fn();
    return std::exchange(replies, {});
  }
  std::vector<std::string> commands_run() {
    std::lock_guard lock(mutex);
    return std::exchange(ran, {});
  }
  // A database holding `count` notes, ids 1…count, all flushed to its page file.
  void open_with_notes(size_t count) {
    std::vector<Record> records;
    for (uint64_t id = 1; id <= count; ++id) {
      const std::string text = "note " + std::to_string(id);
      records.push_back({id, "notes", 1, 1000, 1000, false, Bytes(text.begin(), text.end())});
    }
    ASSERT_EQ(run(R"({"cmd": "open_db", "args": {"name": "notes", "passphrase": "p"}})").rfind(R"({"ok":)", 0), 0u);
    const Json import = {{"cmd", "import_json"}, {"args", {{"json", write_export_document(records, 0).value()}}}};
    ASSERT_EQ(run(import.dump()), R"({"ok":)" + std::to_string(count) + "}");
    commands_run();
  }

  ml::testing::TempDir tmp;
  testing::DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
  std::mutex mutex;
  std::string hold;                            // guarded by mutex
  std::condition_variable changed;
  std::vector<std::string> ran;                // guarded by mutex
  std::vector<std::chrono::steady_clock::time_point> ran_at;  // guarded by mutex: when each began
  bool held = false;                           // guarded by mutex
  bool released = false;                       // guarded by mutex
  std::vector<std::function<void()>> posted;  // guarded by mutex: the "main thread" queue
  std::vector<std::string> replies;            // the main thread's
  std::unique_ptr<CommandThread> commands;
};

constexpr const char* kPageCount = R"({"cmd": "page_count"})";
constexpr const char* kTermCount = R"({"cmd": "index_term_count"})";
constexpr const char* kListNotes = R"({"cmd": "list", "args": {"collection": "notes"}})";
constexpr const char* kExport = R"({"cmd": "export_json"})";
constexpr const char* kGetFirst = R"({"cmd": "get", "args": {"id": 1}})";

TEST_F(HeldCommandThreadTest, UserRequestsRunBeforeWaitingBackgroundOnesEachInArrivalOrder) {
  open_with_notes(2);
  hold_next("page_count");
  submit(kPageCount);
  wait_until_held();
  submit(kTermCount, Priority::Background);
  submit(kListNotes);
  submit(kExport, Priority::Background);
  submit(kGetFirst);
  release();
  const std::vector<std::string> replies = take_replies(5);
  EXPECT_EQ(commands_run(), (std::vector<std::string>{"page_count", "list", "get", "index_term_count", "export_json"}));
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[1].rfind(R"({"ok":[{"id":1,)", 0), 0u) << replies[1];
  EXPECT_EQ(replies[2].rfind(R"({"ok":{"id":1,)", 0), 0u) << replies[2];
  EXPECT_EQ(replies[4].rfind(R"({"ok":"{)", 0), 0u) << replies[4];
}

// A user request that arrives while a background read runs makes it stop
// (with three times INTERRUPT_CHECK_EVERY notes, in the middle of its loop);
// the read runs again from the start after the user's requests, sees what
// they changed, and answers once.
TEST_F(HeldCommandThreadTest, ABackgroundReadGivesWayAndRunsAgainAfterTheUsersRequests) {
  const size_t notes = 3 * Database::INTERRUPT_CHECK_EVERY;
  open_with_notes(notes);
  for (const char* read : {kListNotes, kExport}) {
    SCOPED_TRACE(read);
    const std::string cmd = Json::parse(read)["cmd"].get<std::string>();
    hold_next(cmd);
    submit(read, Priority::Background);
    wait_until_held();
    submit(R"({"cmd": "put", "args": {"collection": "notes", "payload": "new"}})");
    submit(kPageCount);
    release();
    const std::vector<std::string> replies = take_replies(3);
    EXPECT_EQ(commands_run(), (std::vector<std::string>{cmd, "put", "page_count", cmd}));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].rfind(R"({"ok":)", 0), 0u) << replies[0];
    EXPECT_EQ(replies[1].rfind(R"({"ok":)", 0), 0u) << replies[1];
    // The read's one reply holds the new note.
    EXPECT_NE(replies[2].find("new"), std::string::npos);
    EXPECT_EQ(replies[2].rfind(R"({"ok":)", 0), 0u) << replies[2].substr(0, 100);
    EXPECT_TRUE(take_replies(0).empty());
  }
}

// Background work waits until no user request has been answered for a
// moment; a user request within that moment runs at once, and starts the
// moment anew.
TEST_F(HeldCommandThreadTest, BackgroundWorkWaitsUntilTheUserHasBeenQuiet) {
  open_with_notes(2);
  {
    std::lock_guard lock(mutex);
    ran_at.clear();
  }
  submit(kPageCount);
  submit(kTermCount, Priority::Background);
  std::this_thread::sleep_for(CommandThread::kQuietAfterUser / 5);
  submit(kGetFirst);
  const std::vector<std::string> replies = take_replies(3);
  EXPECT_EQ(commands_run(), (std::vector<std::string>{"page_count", "get", "index_term_count"}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran_at.size(), 3u);
  EXPECT_GE(ran_at[2] - ran_at[1], CommandThread::kQuietAfterUser);
}

// A background request that changes the database runs to its end and answers
// once, whatever arrives meanwhile.
TEST_F(HeldCommandThreadTest, ABackgroundChangeRunsToItsEnd) {
  open_with_notes(3 * Database::INTERRUPT_CHECK_EVERY);
  hold_next("put");
  submit(R"({"cmd": "put", "args": {"collection": "notes", "payload": "background"}})", Priority::Background);
  wait_until_held();
  submit(kGetFirst);
  release();
  const std::vector<std::string> replies = take_replies(2);
  EXPECT_EQ(commands_run(), (std::vector<std::string>{"put", "get"}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"ok":)" + std::to_string(3 * Database::INTERRUPT_CHECK_EVERY + 1) + "}");
  EXPECT_EQ(replies[1].rfind(R"({"ok":{"id":1,)", 0), 0u) << replies[1];
}

// A background read that ends just as a lock arrives waits for the carrier
// while the lock runs: its reply must not reach the page after the lock's.
// Likewise when another database is opened.
TEST_F(HeldCommandThreadTest, ABackgroundReplyOutlivedByItsDatabaseIsDropped) {
  commands = std::make_unique<CommandThread>(state, env, poster(), std::make_unique<ReplyCarrier>());
  open_with_notes(2);  // too few notes for the read to stop on its way
  for (const char* change : {R"({"cmd": "close_db"})",
                             R"({"cmd": "open_db", "args": {"name": "other", "passphrase": "q"}})"}) {
    SCOPED_TRACE(change);
    run(R"({"cmd": "open_db", "args": {"name": "notes", "passphrase": "p"}})");
    hold_next("export_json");
    submit(kExport, Priority::Background);
    wait_until_held();
    submit(change);
    release();
    const std::vector<std::string> replies = take_replies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].rfind(R"({"ok":)", 0), 0u) << replies[0];
    EXPECT_EQ(Json::parse(replies[1]), Json({{"error", std::string(kReplyOutlived)}})) << replies[1].substr(0, 100);
  }
}

}  // namespace
}  // namespace ml::desktop::shell
