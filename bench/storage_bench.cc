// Cost of the storage core against the floor the hardware sets: a one-page
// commit vs a bare append + fdatasync of the same 8272 bytes, a checkpoint of
// one committed page, the page codec's throughput, and opening a database with
// the default key-derivation costs vs one bare Argon2id run of those costs;
// and the peak memory of importing 20,000 notes in one transaction.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "crypto/kdf.h"
#include "storage/database.h"
#include "storage/database_internal.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"
#include "note_text.h"

namespace ml {
namespace {

// Keeps the log far from the auto-checkpoint threshold without timing the trim.
constexpr int kTrimEvery = 256;

std::unique_ptr<Database> open_cheap(const std::string& path) {
  auto db = Database::open(default_env(), path, as_bytes("bench"), ml::testing::cheap_kdf());
  if (!db.ok()) std::abort();
  return std::move(db).value();
}

Page bench_page(uint64_t page_id) {
  Bytes payload(4000, 0x5A);
  return *new_data_page(page_id - 1, payload);
}

void BM_CommitOnePage(benchmark::State& state) {
  ml::testing::TempDir dir;
  auto db = open_cheap(dir.file("bench.ml"));
  const Page page = bench_page(2);
  int n = 0;
  for (auto _ : state) {
    auto tx = DatabaseTestAccess::begin(*db);
    if (!tx.ok() || !tx->write_page(page).ok() || !tx->commit().ok()) state.SkipWithError("commit failed");
    if (++n % kTrimEvery == 0) {
      state.PauseTiming();
      if (!DatabaseTestAccess::checkpoint(*db).ok()) state.SkipWithError("checkpoint failed");
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 8272);
}
BENCHMARK(BM_CommitOnePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor for a commit: the same bytes appended to a file and flushed.
void BM_RawAppendSync(benchmark::State& state) {
  ml::testing::TempDir dir;
  auto file = std::move(default_env().open_file(dir.file("raw"))).value();
  const Bytes batch(8272, 0x5A);
  int n = 0;
  for (auto _ : state) {
    uint64_t end = *file->length();
    if (!write_all_at(*file, end, batch.data(), batch.size()).ok() || !file->sync().ok()) {
      state.SkipWithError("append failed");
    }
    if (++n % kTrimEvery == 0) {
      state.PauseTiming();
      (void)file->set_length(0);
      (void)file->sync();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 8272);
}
BENCHMARK(BM_RawAppendSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CheckpointOnePage(benchmark::State& state) {
  ml::testing::TempDir dir;
  auto db = open_cheap(dir.file("bench.ml"));
  const Page page = bench_page(2);
  for (auto _ : state) {
    state.PauseTiming();
    auto tx = DatabaseTestAccess::begin(*db);
    if (!tx.ok() || !tx->write_page(page).ok() || !tx->commit().ok()) state.SkipWithError("commit failed");
    state.ResumeTiming();
    if (!DatabaseTestAccess::checkpoint(*db).ok()) state.SkipWithError("checkpoint failed");
  }
}
BENCHMARK(BM_CheckpointOnePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PageEncodeDecode(benchmark::State& state) {
  const Page page = bench_page(7);
  for (auto _ : state) {
    Bytes image = encode_page(page);
    auto back = decode_page(image);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PAGE_SIZE));
}
BENCHMARK(BM_PageEncodeDecode);

void BM_CreateDatabaseDefaultCosts(benchmark::State& state) {
  ml::testing::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    auto db = Database::open(default_env(), dir.file("c" + std::to_string(n++) + ".ml"), as_bytes("bench"));
    if (!db.ok()) state.SkipWithError("create failed");
  }
}
BENCHMARK(BM_CreateDatabaseDefaultCosts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReopenDatabaseDefaultCosts(benchmark::State& state) {
  ml::testing::TempDir dir;
  const std::string path = dir.file("r.ml");
  if (!Database::open(default_env(), path, as_bytes("bench")).ok()) std::abort();
  for (auto _ : state) {
    auto db = Database::open(default_env(), path, as_bytes("bench"));
    if (!db.ok()) state.SkipWithError("reopen failed");
  }
}
BENCHMARK(BM_ReopenDatabaseDefaultCosts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for opening: one key derivation with the default costs.
void BM_Argon2idDefaultCosts(benchmark::State& state) {
  KdfParams params = new_kdf_params(default_env());
  for (auto _ : state) {
    auto key = derive_master_key(as_bytes("bench"), params);
    if (!key.ok()) state.SkipWithError("key derivation failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idDefaultCosts)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- memory of one large import --------------------------------------------

// Resident set now, in KiB.
long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One import of `notes` notes of about 1 KiB in one transaction (what an
// import of an export document comes to), and the checkpoint after it, in a
// child process: its peak resident set is then this import's alone. Reported:
// the resident set with the records built and the database open, the peak, and
// what the import added per note.
void BM_ImportPeakMemory(benchmark::State& state) {
  const size_t notes = size_t(state.range(0));
  long figures[2] = {0, 0};  // before the import, peak; KiB
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      long result[2] = {0, 0};
      {
        ml::testing::TempDir dir;
        std::mt19937_64 rng(7);
        std::vector<Record> records;
        records.reserve(notes);
        for (size_t i = 0; i < notes; ++i) {
          records.push_back(Record{i + 1, "notes", 1, 1000, 2000, false, to_bytes(bench::make_note(rng, 1024))});
        }
        auto db = open_cheap(dir.file("import.ml"));
        result[0] = resident_kib();
        if (!db->import_records(records).ok() || !db->flush_cache().ok()) ::_exit(1);
        struct rusage usage;
        ::getrusage(RUSAGE_SELF, &usage);
        result[1] = usage.ru_maxrss;
      }
      if (::write(out[1], result, sizeof result) != sizeof result) ::_exit(1);
      ::_exit(0);
    }
    ::close(out[1]);
    const bool got = ::read(out[0], figures, sizeof figures) == sizeof figures;
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("import failed");
  }
  state.counters["before_MB"] = double(figures[0]) / 1024;
  state.counters["peak_MB"] = double(figures[1]) / 1024;
  state.counters["added_KB_per_note"] = double(figures[1] - figures[0]) / double(notes);
}
BENCHMARK(BM_ImportPeakMemory)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace ml

ML_BENCHMARK_MAIN()
