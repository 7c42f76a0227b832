// Search costs on realistic notes: tokenizing one ~1 KiB note, a rebuild pass
// per record (with and without opening the sealed record first, as an opening
// does), and a two-word query over an index of 20,000 records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "platform/env.h"
#include "search/search_index.h"
#include "search/tokenizer.h"
#include "note_text.h"

namespace ml {
namespace {

using bench::make_note;

constexpr size_t kRecords = 20000;
constexpr size_t kNoteBytes = 1024;

const std::vector<std::string>& notes() {
  static const std::vector<std::string> all = [] {
    std::mt19937_64 rng(0x5eed);
    std::vector<std::string> v;
    v.reserve(kRecords);
    for (size_t i = 0; i < kRecords; ++i) v.push_back(make_note(rng, kNoteBytes));
    return v;
  }();
  return all;
}

SecretKey bench_master() {
  uint8_t bytes[SecretKey::kSize];
  for (size_t i = 0; i < SecretKey::kSize; ++i) bytes[i] = uint8_t(i * 7 + 1);
  return SecretKey(bytes);
}

void BM_Tokenize(benchmark::State& state) {
  const std::string& note = notes()[0];
  size_t tokens = 0;
  for (auto _ : state) {
    auto t = tokenize(note);
    tokens = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["distinct_tokens"] = double(tokens);
  state.SetBytesProcessed(int64_t(state.iterations() * note.size()));
}
BENCHMARK(BM_Tokenize);

// A whole rebuild pass over every note; per_record is CPU time per record.
void BM_RebuildPass(benchmark::State& state) {
  const SecretKey master = bench_master();
  const auto& all = notes();
  SearchIndex index;
  for (auto _ : state) {
    SearchIndex::Rebuild pass(index, master);
    for (size_t i = 0; i < all.size(); ++i) pass.add(i + 1, as_bytes(all[i]));
  }
  state.counters["per_record"] = benchmark::Counter(
      double(state.iterations() * all.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["terms"] = double(index.term_count());
}
BENCHMARK(BM_RebuildPass)->Unit(benchmark::kMillisecond);

// The same pass fed the way an opening feeds it: derive the record's key and
// open its sealed bytes first.
void BM_RebuildPassWithOpen(benchmark::State& state) {
  const SecretKey master = bench_master();
  const auto& all = notes();
  std::vector<Bytes> sealed;
  sealed.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const SecretKey key = record_key(master, i + 1);
    const auto aad = record_aad(i + 1);
    sealed.push_back(seal(key, as_bytes(all[i]), aad, default_env()).value());
  }
  SearchIndex index;
  for (auto _ : state) {
    SearchIndex::Rebuild pass(index, master);
    for (size_t i = 0; i < sealed.size(); ++i) {
      const SecretKey key = record_key(master, i + 1);
      const auto aad = record_aad(i + 1);
      auto plain = open_sealed(key, sealed[i], aad);
      pass.add(i + 1, plain.value());
    }
  }
  state.counters["per_record"] = benchmark::Counter(
      double(state.iterations() * sealed.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RebuildPassWithOpen)->Unit(benchmark::kMillisecond);

const SearchIndex& full_index() {
  static const SearchIndex* index = [] {
    auto* idx = new SearchIndex;
    const SecretKey master = bench_master();
    SearchIndex::Rebuild pass(*idx, master);
    const auto& all = notes();
    for (size_t i = 0; i < all.size(); ++i) pass.add(i + 1, as_bytes(all[i]));
    return idx;
  }();
  return *index;
}

void run_query(benchmark::State& state, const char* query) {
  const SearchIndex& index = full_index();
  const SecretKey master = bench_master();
  size_t hits = 0;
  for (auto _ : state) {
    auto ids = index.query_ids(master, query);
    hits = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["hits"] = double(hits);
}

// Two frequent words: long lists on both sides, capped result.
void BM_QueryTwoCommonWords(benchmark::State& state) { run_query(state, "Meeting project"); }
BENCHMARK(BM_QueryTwoCommonWords)->Unit(benchmark::kMicrosecond);

// Two mid-frequency words.
void BM_QueryTwoMidWords(benchmark::State& state) { run_query(state, "pomodoro deadline"); }
BENCHMARK(BM_QueryTwoMidWords)->Unit(benchmark::kMicrosecond);

// A word no note has: stops at the lookup.
void BM_QueryAbsentWord(benchmark::State& state) { run_query(state, "meeting zanzibar"); }
BENCHMARK(BM_QueryAbsentWord)->Unit(benchmark::kMicrosecond);

void BM_UnindexRecord(benchmark::State& state) {
  SearchIndex index;
  const SecretKey master = bench_master();
  const auto& all = notes();
  {
    SearchIndex::Rebuild pass(index, master);
    for (size_t i = 0; i < all.size(); ++i) pass.add(i + 1, as_bytes(all[i]));
  }
  uint64_t id = 1;
  for (auto _ : state) {
    index.unindex_record(id);
    state.PauseTiming();
    index.index_record(master, id, as_bytes(all[id - 1]));
    id = id % all.size() + 1;
    state.ResumeTiming();
  }
  state.counters["terms"] = double(index.term_count());
}
BENCHMARK(BM_UnindexRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ml

ML_BENCHMARK_MAIN()
