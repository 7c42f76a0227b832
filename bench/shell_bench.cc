// The native half of a bridge call, step by step, for a no-op command
// (page_count on an open database): the dispatcher alone, the shared request
// path (parse, dispatch, wipe, wire reply), and the window's command thread
// (queue, run, hand the reply back to the calling thread). The whole round trip
// from the page is measured in the real window by bench/shell_bench.sh.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "ml-desktop/app_state.h"
#include "ml-desktop/desktop_test_env.h"
#include "ml-desktop/dispatcher.h"
#include "ml-desktop/request.h"
#include "ml-desktop/shell/command_thread.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

struct OpenDatabase {
  ml::testing::TempDir tmp;
  testing::DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
  OpenDatabase() {
    if (!dispatch(state, env, "open_db", {{"name", "bench"}, {"passphrase", "bench-passphrase"}}))
      std::abort();
  }
};

void BM_DispatcherPageCount(benchmark::State& s) {
  OpenDatabase db;
  const nlohmann::json args = nlohmann::json::object();
  for (auto _ : s) benchmark::DoNotOptimize(dispatch(db.state, db.env, "page_count", args));
}
BENCHMARK(BM_DispatcherPageCount);

void BM_RequestPathPageCount(benchmark::State& s) {
  OpenDatabase db;
  const std::string request = R"({"cmd":"page_count","args":null})";
  for (auto _ : s) benchmark::DoNotOptimize(reply_line(answer_request(db.state, db.env, request)));
}
BENCHMARK(BM_RequestPathPageCount);

void BM_CommandThreadPageCount(benchmark::State& s) {
  OpenDatabase db;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  // The "main thread" is this one: the poster runs the reply right away and wakes it.
  shell::CommandThread commands(db.state, db.env, [&](std::function<void()> fn) {
    fn();
    std::lock_guard lock(mutex);
    done = true;
    answered.notify_one();
  });
  for (auto _ : s) {
    commands.submit(R"({"cmd":"page_count","args":null})", [](std::string reply) { benchmark::DoNotOptimize(reply); });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return done; });
    done = false;
  }
}
BENCHMARK(BM_CommandThreadPageCount)->UseRealTime();

}  // namespace
}  // namespace ml::desktop

BENCHMARK_MAIN();
