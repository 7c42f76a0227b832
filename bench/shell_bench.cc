// The native half of a bridge call, step by step, for a no-op command
// (page_count on an open database): the dispatcher alone, the shared request
// path (parse, dispatch, wipe, wire reply), and the window's command thread
// (queue, run, hand the reply back to the calling thread). The whole round trip
// from the page is measured in the real window by bench/shell_bench.sh.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include <random>
#include <vector>

#include "bench_main.h"
#include "interchange/export_document.h"
#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/dispatcher.h"
#include "ml-desktop/commands/dto.h"
#include "ml-desktop/commands/request.h"
#include "ml-desktop/commands/title.h"
#include "ml-desktop/shell/command_thread.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"
#include "note_text.h"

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

// Answers that carry many records, through the request path (request text in,
// reply line out) on 10,000 notes of about 1 KiB: listing them all, a search
// for one of the commonest words, and the export document as one string.
constexpr size_t kNotes = 10000;

std::vector<Record> bench_notes() {
  std::mt19937_64 rng(7);
  std::vector<Record> notes(kNotes);
  for (size_t i = 0; i < kNotes; ++i) {
    notes[i].id = i + 1;
    notes[i].collection = "notes";
    notes[i].created_at = notes[i].updated_at = 1'700'000'000'000 + int64_t(i);
    const std::string text = ml::bench::make_note(rng, 1024);
    notes[i].payload = Bytes(text.begin(), text.end());
  }
  return notes;
}

struct TenThousandNotes : OpenDatabase {
  TenThousandNotes() {
    ExportWriter writer(1'700'000'000);
    for (const Record& r : bench_notes()) {
      if (!writer.add(r).ok()) std::abort();
    }
    if (!dispatch(state, env, "import_json", {{"json", std::move(writer).finish()}})) std::abort();
  }
  void run(benchmark::State& s, const std::string& request) {
    size_t bytes = 0;
    for (auto _ : s) {
      std::string reply = reply_line(answer_request(state, env, request));
      bytes = reply.size();
      benchmark::DoNotOptimize(reply);
    }
    s.counters["reply_MB"] = double(bytes) / 1e6;
  }
};

void BM_RequestPath10k(benchmark::State& s, const char* request) {
  TenThousandNotes db;
  db.run(s, request);
}
BENCHMARK_CAPTURE(BM_RequestPath10k, List, R"({"cmd":"list","args":{"collection":"notes"}})")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestPath10k, SearchCommonWord, R"({"cmd":"search","args":{"query":"appointment"}})")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestPath10k, ExportJson, R"({"cmd":"export_json"})")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// What the page asks for instead: the notes' summaries, and the status
// panel's figures (the export's size kept from the run before, as between
// two refreshes of the panel with no change in between).
BENCHMARK_CAPTURE(BM_RequestPath10k, ListSummaries, R"({"cmd":"list_summaries","args":{"collection":"notes"}})")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestPath10k, Stats, R"({"cmd":"stats"})")->Unit(benchmark::kMillisecond)->UseRealTime();
// The titles are made once while nothing changes, as a search as you type asks
// for the same notes' summaries again and again.
BENCHMARK_CAPTURE(BM_RequestPath10k, SearchSummariesCommonWord,
                  R"({"cmd":"search_summaries","args":{"query":"appointment"}})")
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The titles of those notes alone, which a listing of summaries computes.
void BM_NoteTitles10k(benchmark::State& s) {
  const std::vector<Record> notes = bench_notes();
  for (auto _ : s) {
    for (const Record& r : notes) benchmark::DoNotOptimize(note_title(r.payload));
  }
}
BENCHMARK(BM_NoteTitles10k)->Unit(benchmark::kMillisecond);

// The reply of a 10,000-record listing alone, from records already read: the
// value tree dumped as before, and the text written straight from the records.
void BM_ListReplyValueTree(benchmark::State& s) {
  const std::vector<Record> notes = bench_notes();
  for (auto _ : s) {
    Json out = Json::array();
    for (const Record& r : notes) out.push_back(record_dto(r));
    benchmark::DoNotOptimize(reply_line(Answer(std::move(out))));
  }
}
BENCHMARK(BM_ListReplyValueTree)->Unit(benchmark::kMillisecond);

void BM_ListReplyText(benchmark::State& s) {
  const std::vector<Record> notes = bench_notes();
  for (auto _ : s) benchmark::DoNotOptimize(reply_line(Answer::from_json_text(record_list_text(notes))));
}
BENCHMARK(BM_ListReplyText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ml::desktop

ML_BENCHMARK_MAIN()
