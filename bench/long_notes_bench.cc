// Long notes, step by step: a put of a note of 100 KB and of 1 MB, a one-line
// edit of a 1 MB note (its history entry included), reading one back from the
// page file and from the records kept decoded, and the disk an edit costs:
// the counters say how many bytes each edit adds to the page file.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "bench_main.h"
#include "note_text.h"
#include "storage/database.h"
#include "storage/database_internal.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

std::unique_ptr<Database> open_cheap(const std::string& path) {
  auto db = Database::open(default_env(), path, as_bytes("bench"), ml::testing::cheap_kdf());
  if (!db.ok()) std::abort();
  return std::move(db).value();
}

// A long note in lines of everyday prose.
std::string long_note(size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string text;
  while (text.size() < bytes) {
    text += bench::make_note(rng, 120);
    text += '\n';
  }
  text.resize(bytes);
  return text;
}

// A put as the command runs it: the engine's put, then the flush.
void BM_PutLongNote(benchmark::State& state) {
  ml::testing::TempDir dir;
  auto db = open_cheap(dir.file("bench.ml"));
  uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = long_note(size_t(state.range(0)), seed++);
    state.ResumeTiming();
    if (!db->put("notes", as_bytes(text)).ok() || !db->flush_cache().ok()) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PutLongNote)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One line of a 1 MB note changed, then the flush; the counter is what each
// edit adds to the page file, its history entry included.
void BM_EditOneLineOfALongNote(benchmark::State& state) {
  ml::testing::TempDir dir;
  auto db = open_cheap(dir.file("bench.ml"));
  std::string text = long_note(size_t(state.range(0)), 7);
  const uint64_t id = *db->put("notes", as_bytes(text));
  if (!db->flush_cache().ok()) state.SkipWithError("flush failed");
  const uint64_t pages_before = *db->page_count();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    state.PauseTiming();
    const size_t at = rng() % (text.size() - 64);
    text.replace(at, 8, "an edit!");
    state.ResumeTiming();
    if (!db->update(id, as_bytes(text)).ok() || !db->flush_cache().ok()) state.SkipWithError("update failed");
  }
  const double added = double(*db->page_count() - pages_before) * PAGE_SIZE;
  state.counters["bytes_added_per_edit"] = added / double(state.iterations());
  state.counters["history_entries"] = double(db->history(id)->size());
  // Every entry's text (Base64 of a version) is indexed as a record's text is.
  state.counters["index_terms"] = double(db->term_count());
}
BENCHMARK(BM_EditOneLineOfALongNote)->Arg(1 << 20)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A get of a 1 MB note: from the page file (every part read and opened), and
// from the records a listing keeps decoded.
void BM_GetLongNote(benchmark::State& state) {
  ml::testing::TempDir dir;
  auto db = open_cheap(dir.file("bench.ml"));
  const uint64_t id = *db->put("notes", as_bytes(long_note(1 << 20, 5)));
  if (!db->flush_cache().ok()) state.SkipWithError("flush failed");
  for (auto _ : state) {
    auto record = DatabaseTestAccess::without_kept_records(*db, [&] { return db->get(id); });
    if (!record.ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(record->payload.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
BENCHMARK(BM_GetLongNote)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ml

ML_BENCHMARK_MAIN();
