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
#include "ml-desktop/shell/command_thread.h"
#include "ml-desktop/shell/reply_carrier.h"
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

void BM_RequestPathList10k(benchmark::State& s) {
  TenThousandNotes db;
  db.run(s, R"({"cmd":"list","args":{"collection":"notes"}})");
}
BENCHMARK(BM_RequestPathList10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestPathSearchCommonWord10k(benchmark::State& s) {
  TenThousandNotes db;
  db.run(s, R"({"cmd":"search","args":{"query":"appointment"}})");
}
BENCHMARK(BM_RequestPathSearchCommonWord10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestPathExportJson10k(benchmark::State& s) {
  TenThousandNotes db;
  db.run(s, R"({"cmd":"export_json"})");
}
BENCHMARK(BM_RequestPathExportJson10k)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The window's carrier on those replies: the 10,000-note list after a save
// (one note changed), and the export after one (a note and the time changed),
// each against the reply before it, as the page holds it.
void carry_after_save(benchmark::State& s, bool as_export) {
  std::vector<Record> notes = bench_notes();
  auto reply = [&](int64_t t) {
    if (!as_export) return reply_line(Answer::from_json_text(record_list_text(notes)));
    ExportWriter writer(t, ExportWriter::Form::StringLiteral);
    for (const Record& r : notes) {
      if (!writer.add(r).ok()) std::abort();
    }
    return reply_line(Answer::from_json_text(std::move(writer).finish()));
  };
  shell::ReplyCarrier carrier;
  uint64_t id = 0;
  std::string first = carrier.carry(reply(1'700'000'000), {}, 1);
  id = nlohmann::json::parse(first.substr(first.rfind(",\"carry\":") + 9, first.size() - first.rfind(",\"carry\":") - 10))["id"];
  size_t bytes = 0;
  int64_t t = 1'700'000'000;
  for (auto _ : s) {
    s.PauseTiming();
    notes[5000].payload.push_back('x');
    std::string next = reply(++t);
    const std::vector<uint64_t> have{id};
    s.ResumeTiming();
    std::string wire = carrier.carry(std::move(next), have, 1);
    s.PauseTiming();
    bytes = wire.size();
    id = nlohmann::json::parse(wire.substr(wire.rfind(",\"carry\":") + 9, wire.size() - wire.rfind(",\"carry\":") - 10))["id"];
    s.ResumeTiming();
  }
  s.counters["wire_KB"] = double(bytes) / 1e3;
}
void BM_CarryListAfterSave10k(benchmark::State& s) { carry_after_save(s, false); }
BENCHMARK(BM_CarryListAfterSave10k)->Unit(benchmark::kMillisecond);
void BM_CarryExportAfterSave10k(benchmark::State& s) { carry_after_save(s, true); }
BENCHMARK(BM_CarryExportAfterSave10k)->Unit(benchmark::kMillisecond);

// The first list after an unlock, which nothing kept can shorten: carried
// whole (the escaped copy of the whole text), or in pieces: the head the
// window sends at once, and the head with every piece after it (made while
// the window sends the first ones).
enum class FirstList { Whole, Head, HeadAndPieces };
void carry_first_list(benchmark::State& s, FirstList form) {
  const std::vector<Record> notes = bench_notes();
  shell::ReplyCarrier carrier;
  uint64_t generation = 1;
  size_t bytes = 0;
  size_t pieces = 0;
  for (auto _ : s) {
    s.PauseTiming();
    std::string reply = reply_line(Answer::from_json_text(record_list_text(notes)));
    ++generation;  // locked and unlocked: nothing kept
    s.ResumeTiming();
    std::string wire = carrier.carry(std::move(reply), {}, generation, form != FirstList::Whole);
    bytes = wire.size();
    pieces = 1;
    if (form == FirstList::HeadAndPieces) {
      while (auto piece = carrier.next_piece()) {
        bytes += piece->wire.size();
        ++pieces;
      }
    }
    benchmark::DoNotOptimize(wire);
  }
  s.counters["wire_MB"] = double(bytes) / 1e6;
  s.counters["pieces"] = double(pieces);
}
void BM_CarryFirstListWhole10k(benchmark::State& s) { carry_first_list(s, FirstList::Whole); }
BENCHMARK(BM_CarryFirstListWhole10k)->Unit(benchmark::kMillisecond);
void BM_CarryFirstListHead10k(benchmark::State& s) { carry_first_list(s, FirstList::Head); }
BENCHMARK(BM_CarryFirstListHead10k)->Unit(benchmark::kMillisecond);
void BM_CarryFirstListHeadAndPieces10k(benchmark::State& s) { carry_first_list(s, FirstList::HeadAndPieces); }
BENCHMARK(BM_CarryFirstListHeadAndPieces10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ml::desktop

ML_BENCHMARK_MAIN()
