// Whole-engine costs on a realistic database: 10,000 notes of about 1 KiB of
// English/Italian prose, each updated once, so 10,000 "_versions" records too,
// and 100 notes of a second collection (20,100 records in all), stored with the
// default key-derivation costs.
//
// Measured: reopening (total, the key derivation alone, the index rebuild per
// record and where its time goes), search and query_ids, get of a record that
// is not cached (with the log writes and flushes it causes), listing the notes,
// updating one note the way the app does, and JSON export/import throughput;
// and opening databases of 10,000 and 100,000 notes (built by import).
//
// The fixture is built once per process in a temporary directory, through
// import_records in batches: that stores every record sealed in page id + 1
// exactly as put/update would, without 20,000 flushed transactions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "interchange/export_document.h"
#include "interchange/interchange.h"
#include "search/search_index.h"
#include "search/term_hasher.h"
#include "search/tokenizer.h"
#include "storage/database.h"
#include "storage/database_internal.h"
#include "storage/history_entry.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/record_seal.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"
#include "note_text.h"

namespace ml {
namespace {

using bench::make_note;

constexpr size_t kNotes = 10000;
// A small second collection among the notes: a listing of it must cost what
// its own records cost, not what the database holds.
constexpr size_t kJournal = 100;
constexpr size_t kRecords = 2 * kNotes + kJournal;
constexpr size_t kNoteBytes = 1024;
constexpr size_t kImportBatch = 2500;
constexpr const char* kPassphrase = "correct horse battery staple";
// Two-word queries: a rare name with a common word (a handful of notes), two
// mid-frequency vocabulary words (a few hundred), two of the commonest words.
constexpr const char* kQuery = "Tradenfu meeting";
constexpr const char* kMidQuery = "renovation quote";
constexpr const char* kCommonQuery = "meeting project";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::abort();
}

template <typename R>
auto must(R&& r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<decltype(std::forward<R>(r).value())>) {
    return std::forward<R>(r).value();
  }
}

void must_ok(const Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().to_string());
}

// --- an Env that counts what reaches the disk -------------------------------

std::atomic<uint64_t> g_syncs{0};
std::atomic<uint64_t> g_writes{0};
std::atomic<uint64_t> g_reads{0};

class CountingFile final : public FileWrapper {
 public:
  explicit CountingFile(std::unique_ptr<File> base) : FileWrapper(std::move(base)) {}
  IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    ++g_reads;
    return FileWrapper::read_at(offset, buf, n);
  }
  IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
    ++g_writes;
    return FileWrapper::write_at(offset, buf, n);
  }
  IoStatus sync() override {
    ++g_syncs;
    return FileWrapper::sync();
  }
};

class CountingEnv final : public EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(default_env()) {}
  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override {
    auto f = EnvWrapper::open_file(path);
    if (!f.ok()) return std::move(f).error();
    return std::unique_ptr<File>(new CountingFile(std::move(f).value()));
  }
};

CountingEnv& counting_env() {
  static CountingEnv env;
  return env;
}

// Disk operations caused by one benchmark, reported per iteration.
class IoCounters {
 public:
  IoCounters() : syncs_(g_syncs), writes_(g_writes), reads_(g_reads) {}
  void report(benchmark::State& state) const {
    const double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["syncs/op"] = double(g_syncs - syncs_) / n;
    state.counters["writes/op"] = double(g_writes - writes_) / n;
    state.counters["reads/op"] = double(g_reads - reads_) / n;
    state.counters["syncs_total"] = double(g_syncs - syncs_);
  }

 private:
  uint64_t syncs_, writes_, reads_;
};

// --- the fixture ------------------------------------------------------------

struct Fixture {
  ml::testing::TempDir dir;
  std::string path;
  std::vector<std::string> edited;  // current content of note i + 1
};

// Notes have ids 1..10000; the history record of note i (its first content)
// has id 10000 + i, as if every note had been written and then edited once;
// ids 20001..20100 are a "journal" collection.
std::vector<Record> fixture_records(std::vector<std::string>& edited) {
  std::mt19937_64 rng(0x6d61726c);
  const int64_t t0 = 1'700'000'000'000;
  std::vector<Record> records(kRecords);
  edited.resize(kNotes);
  for (size_t i = 0; i < kNotes; ++i) {
    const uint64_t id = i + 1;
    const std::string first = make_note(rng, kNoteBytes);
    edited[i] = make_note(rng, kNoteBytes);
    const int64_t created = t0 + int64_t(i) * 60'000;
    const int64_t changed = created + 86'400'000;
    records[i] = Record{id, "notes", 1, created, changed, false, to_bytes(edited[i])};
    HistoryEntry entry{id, 1, changed, "notes", to_bytes(first)};
    const std::string text = encode_history_entry(entry);
    if (text.size() > MAX_PAYLOAD_LEN) die("history entry too large");
    records[kNotes + i] = Record{kNotes + id, VERSIONS_COLLECTION, 1, changed, changed, false, to_bytes(text)};
  }
  for (size_t j = 0; j < kJournal; ++j) {
    const uint64_t id = 2 * kNotes + j + 1;
    records[2 * kNotes + j] = Record{id, "journal", 1, t0, t0, false, to_bytes(make_note(rng, kNoteBytes))};
  }
  return records;
}

const Fixture& fixture() {
  static Fixture* fx = [] {
    auto* f = new Fixture;
    f->path = f->dir.file("notes.ml");
    std::vector<Record> records = fixture_records(f->edited);
    // Default costs: the reopen measurement includes the real key derivation.
    auto db = must(Database::open(default_env(), f->path, as_bytes(kPassphrase)), "create fixture");
    for (size_t at = 0; at < records.size(); at += kImportBatch) {
      std::vector<Record> batch(records.begin() + at, records.begin() + std::min(records.size(), at + kImportBatch));
      must(db->import_records(batch), "import batch");
      must_ok(db->flush_cache(), "flush fixture");  // into the page file; the log ends empty
    }
    if (db->meta().next_record_id != kRecords + 1) die("unexpected next id");
    auto notes = must(db->list_collection("notes"), "list fixture");
    if (notes.size() != kNotes) die("fixture has the wrong number of notes");
    auto hist = must(db->history(kNotes / 2), "history of a fixture note");
    if (hist.size() != 1 || hist[0].version != 1) die("fixture history is not one entry");
    return f;
  }();
  return *fx;
}

// The fixture opened once and shared; reopen measurements close it first
// (the page file is locked while it is open).
std::unique_ptr<Database>& shared_slot() {
  static std::unique_ptr<Database> db;
  return db;
}

Database& shared_db() {
  auto& db = shared_slot();
  if (!db) db = must(Database::open(counting_env(), fixture().path, as_bytes(kPassphrase)), "open fixture");
  return *db;
}

void close_shared_db() { shared_slot().reset(); }

SecretKey fixture_master_key() {
  return must(derive_master_key(as_bytes(kPassphrase), shared_db().meta().kdf), "derive master key");
}

// Every record's page body, read straight from the page file, its sealed bytes
// (the body without its zero fill) and its decoded contents.
struct StoredData {
  std::vector<Bytes> bodies;     // index id - 1
  std::vector<Bytes> sealed;
  std::vector<Bytes> plaintext;  // the encoded record
  std::vector<Record> records;
};

const StoredData& stored_data() {
  static StoredData* data = [] {
    auto* d = new StoredData;
    const SecretKey master = fixture_master_key();
    auto file = must(default_env().open_file(fixture().path), "open page file");
    for (uint64_t id = 1; id <= kRecords; ++id) {
      Page page = must(read_page(*file, id + 1), "read page");
      size_t end = page.body.size();
      while (end > 0 && page.body[end - 1] == 0) --end;
      // A tag may end in zero bytes that look like fill: restore them until it verifies.
      const SecretKey key = record_key(master, id);
      const auto aad = record_aad(id);
      for (size_t len = std::max(end, SEAL_OVERHEAD);; ++len) {
        if (len > page.body.size()) die("record does not open");
        auto plain = open_sealed(key, ByteView(page.body.data(), len), aad);
        if (!plain.ok()) continue;
        d->sealed.emplace_back(page.body.begin(), page.body.begin() + len);
        d->bodies.push_back(page.body);
        d->records.push_back(must(decode_record(*plain), "decode record"));
        d->plaintext.push_back(std::move(plain).value());
        break;
      }
    }
    return d;
  }();
  return *data;
}

void per_record(benchmark::State& state, size_t records_per_iteration) {
  state.counters["per_record"] = benchmark::Counter(double(state.iterations()) * double(records_per_iteration),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- reopening --------------------------------------------------------------

// Open of the 20,000-record fixture: log recovery, meta page, Argon2id with the
// default costs, and the index rebuild that reads every record.
void BM_Reopen(benchmark::State& state) {
  fixture();
  close_shared_db();
  IoCounters io;
  for (auto _ : state) {
    auto db = Database::open(counting_env(), fixture().path, as_bytes(kPassphrase));
    if (!db.ok()) state.SkipWithError("reopen failed");
    benchmark::DoNotOptimize(db);
  }
  io.report(state);
}
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The key derivation of the reopen alone, with the fixture's own costs.
void BM_Reopen_Argon2idAlone(benchmark::State& state) {
  const KdfParams params = shared_db().meta().kdf;
  for (auto _ : state) {
    auto key = derive_master_key(as_bytes(kPassphrase), params);
    if (!key.ok()) state.SkipWithError("key derivation failed");
    benchmark::DoNotOptimize(key);
  }
  state.counters["memory_kib"] = params.memory_kib;
  state.counters["iterations"] = params.iterations;
  state.counters["lanes"] = params.parallelism;
}
BENCHMARK(BM_Reopen_Argon2idAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The rebuild of the reopen alone: every record read from the page file
// (nothing is cached after an opening), opened and indexed.
void BM_Reopen_RebuildIndex(benchmark::State& state) {
  Database& db = shared_db();
  must_ok(db.flush_cache(), "flush");
  IoCounters io;
  for (auto _ : state) must_ok(db.rebuild_index(), "rebuild");
  per_record(state, kRecords);
  state.counters["terms"] = double(db.term_count());
  io.report(state);
}
BENCHMARK(BM_Reopen_RebuildIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// --- opening at scale ---------------------------------------------------------

// Databases of only notes (about 1 KiB, some 150 words each; no history), of
// 10,000 and 100,000 notes, each built once per process by importing a
// generated export document, as a user moving a collection in would. They are
// created with the cheapest key-derivation costs, so an opening measures what
// comes past the derivation: log recovery, the meta page and the rebuild.
struct ScaleFixture {
  ml::testing::TempDir dir;
  std::string path;
};

const ScaleFixture& scale_fixture(size_t notes) {
  static std::map<size_t, std::unique_ptr<ScaleFixture>> built;
  auto& slot = built[notes];
  if (slot) return *slot;
  slot = std::make_unique<ScaleFixture>();
  slot->path = slot->dir.file("scale.ml");
  std::string document;
  {
    std::mt19937_64 rng(0x7363616c + notes);
    const int64_t t0 = 1'700'000'000'000;
    std::vector<Record> records(notes);
    for (size_t i = 0; i < notes; ++i) {
      const int64_t created = t0 + int64_t(i) * 60'000;
      records[i] = Record{i + 1, "notes", 1, created, created, false, to_bytes(make_note(rng, kNoteBytes))};
    }
    document = must(write_export_document(records, t0 / 1000), "write document");
  }
  auto db = must(Database::open(default_env(), slot->path, as_bytes(kPassphrase), ml::testing::cheap_kdf()),
                 "create scale fixture");
  if (must(import_json(*db, document), "import scale document") != notes) die("scale import count");
  must_ok(db->flush_cache(), "flush scale fixture");
  return *slot;
}

// Minor page faults of the process so far: what touching fresh memory costs
// shows here whatever else the machine is doing.
double process_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_minflt);
}

// CPU time of every thread of the process, in ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// Resident memory of the process now, in KiB (VmRSS), or 0 where unknown.
double resident_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lf", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// Opening an existing database of N notes past the key derivation. Also
// reported: the resident memory with the database open, and what of it is
// freed memory the heap keeps (what giving the free memory back would return).
// `keep`: the opening keeps the records it opened (OpenOptions::keep_rebuilt_records);
// each iteration includes the closing, which wipes them.
void BM_OpenAtScale(benchmark::State& state) {
  const size_t notes = size_t(state.range(0));
  OpenOptions options;
  options.keep_rebuilt_records = state.range(1) == 1;
  const ScaleFixture& fx = scale_fixture(notes);
  const double cpu_before = process_cpu_ms();
  const double faults_before = process_faults();
  uint64_t terms = 0;
  double ready_ms = 0, close_ms = 0;
  for (auto _ : state) {
    auto db = Database::open(default_env(), fx.path, as_bytes(kPassphrase), options);
    if (!db.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    // The opening returns before the search index is built; how long a
    // search would wait for it, and the closing, are counted apart.
    const auto opened = std::chrono::steady_clock::now();
    state.PauseTiming();
    terms = (*db)->term_count();
    const auto ready = std::chrono::steady_clock::now();
    (*db).reset();
    close_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ready).count();
    ready_ms += std::chrono::duration<double, std::milli>(ready - opened).count();
    state.ResumeTiming();
  }
  state.counters["index_ready_after_ms"] = ready_ms / double(state.iterations());
  state.counters["close_ms"] = close_ms / double(state.iterations());
  {
    auto db = must(Database::open(default_env(), fx.path, as_bytes(kPassphrase), options), "open scale");
    state.counters["rss_open_MiB"] = resident_kib() / 1024;
#ifdef __GLIBC__
    // An opening gives back what it freed; what the benchmark's own fixtures
    // left in the heap stays until this.
    const auto t0 = std::chrono::steady_clock::now();
    malloc_trim(0);
    state.counters["trim_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rss_open_trimmed_MiB"] = resident_kib() / 1024;
#endif
  }
  state.counters["terms"] = double(terms);
  state.counters["faults"] = (process_faults() - faults_before) / double(state.iterations());
  state.counters["cpu_ms_all_threads"] = (process_cpu_ms() - cpu_before) / double(state.iterations());
}
BENCHMARK(BM_OpenAtScale)->ArgNames({"notes", "keep"})->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The rebuild alone at scale, on one thread and on two: what sharing it out buys.
void BM_RebuildAtScale(benchmark::State& state) {
  const size_t notes = size_t(state.range(0));
  const unsigned threads = unsigned(state.range(1));
  auto db = must(Database::open(default_env(), scale_fixture(notes).path, as_bytes(kPassphrase)), "open scale");
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) must_ok(DatabaseTestAccess::rebuild_index(*db, threads), "rebuild");
  per_record(state, notes);
  state.counters["cpu_ms_all_threads"] = (process_cpu_ms() - cpu_before) / double(state.iterations());
}
BENCHMARK(BM_RebuildAtScale)
    ->Args({10000, 1})->Args({10000, 2})->Args({100000, 1})->Args({100000, 2})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Where the rebuild's time goes, each step measured with the engine's own functions on
// the fixture's data. Step 1: reading and verifying the page (pread + CRC + copy).
void BM_RebuildStep1_ReadPage(benchmark::State& state) {
  fixture();
  auto file = must(default_env().open_file(fixture().path), "open page file");
  for (auto _ : state) {
    for (uint64_t id = 1; id <= kRecords; ++id) {
      auto page = read_page(*file, id + 1);
      if (!page.ok()) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(page);
    }
  }
  per_record(state, kRecords);
}
BENCHMARK(BM_RebuildStep1_ReadPage)->Unit(benchmark::kMillisecond);

// Step 2: opening = record key + decryption + decode, as Database::open_record does it.
void BM_RebuildStep2_OpenRecord(benchmark::State& state) {
  const StoredData& data = stored_data();
  Database& db = shared_db();
  for (auto _ : state) {
    for (uint64_t id = 1; id <= kRecords; ++id) {
      auto r = db.open_record(id, data.sealed[id - 1]);
      if (!r.ok()) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(r);
    }
  }
  per_record(state, kRecords);
}
BENCHMARK(BM_RebuildStep2_OpenRecord)->Unit(benchmark::kMillisecond);

// Step 2 as a read does it: from the whole page body, so it includes finding
// where the sealed bytes end in the zero fill (the difference from Step 2).
void BM_RebuildStep2_OpenRecordBody(benchmark::State& state) {
  const StoredData& data = stored_data();
  const SecretKey master = fixture_master_key();
  for (auto _ : state) {
    for (uint64_t id = 1; id <= kRecords; ++id) {
      auto r = open_record_body(master, id, data.bodies[id - 1]);
      if (!r.ok()) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(r);
    }
  }
  per_record(state, kRecords);
}
BENCHMARK(BM_RebuildStep2_OpenRecordBody)->Unit(benchmark::kMillisecond);

// Step 2a: the per-record key alone (HKDF-Expand, one HMAC-SHA-256).
void BM_RebuildStep2a_RecordKey(benchmark::State& state) {
  const SecretKey master = fixture_master_key();
  for (auto _ : state) {
    for (uint64_t id = 1; id <= kRecords; ++id) {
      SecretKey k = record_key(master, id);
      benchmark::DoNotOptimize(k.data());
    }
  }
  per_record(state, kRecords);
}
BENCHMARK(BM_RebuildStep2a_RecordKey)->Unit(benchmark::kMillisecond);

// Step 2a as the database does it: the same keys from HMAC states prepared once.
void BM_RebuildStep2a_RecordKeyPrepared(benchmark::State& state) {
  const SecretKey master = fixture_master_key();
  const RecordKeys keys(master);
  for (auto _ : state) {
    for (uint64_t id = 1; id <= kRecords; ++id) {
      SecretKey k = keys.key(id);
      benchmark::DoNotOptimize(k.data());
    }
  }
  per_record(state, kRecords);
}
BENCHMARK(BM_RebuildStep2a_RecordKeyPrepared)->Unit(benchmark::kMillisecond);

// Step 2b: the decryption alone (ChaCha20-Poly1305 over ~1-1.5 KiB).
void BM_RebuildStep2b_Decrypt(benchmark::State& state) {
  const StoredData& data = stored_data();
  const SecretKey master = fixture_master_key();
  std::vector<SecretKey> keys;
  keys.reserve(kRecords);
  for (uint64_t id = 1; id <= kRecords; ++id) keys.push_back(record_key(master, id));
  size_t bytes = 0;
  for (const Bytes& s : data.sealed) bytes += s.size();
  for (auto _ : state) {
    for (uint64_t id = 1; id <= kRecords; ++id) {
      auto plain = open_sealed(keys[id - 1], data.sealed[id - 1], record_aad(id));
      if (!plain.ok()) state.SkipWithError("decrypt failed");
      benchmark::DoNotOptimize(plain);
    }
  }
  per_record(state, kRecords);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_RebuildStep2b_Decrypt)->Unit(benchmark::kMillisecond);

// Step 2c: decoding the plaintext into a Record.
void BM_RebuildStep2c_Decode(benchmark::State& state) {
  const StoredData& data = stored_data();
  for (auto _ : state) {
    for (const Bytes& plain : data.plaintext) {
      auto r = decode_record(plain);
      benchmark::DoNotOptimize(r);
    }
  }
  per_record(state, kRecords);
}
BENCHMARK(BM_RebuildStep2c_Decode)->Unit(benchmark::kMillisecond);

// Step 3: tokenizing every payload (the allocation-free scan the rebuild uses).
void BM_RebuildStep3_Tokenize(benchmark::State& state) {
  const StoredData& data = stored_data();
  struct Count final : TokenSink {
    size_t n = 0;
    void token(std::string_view) override { ++n; }
  } sink;
  for (auto _ : state) {
    for (const Record& r : data.records) scan_tokens(as_chars(r.payload), sink);
  }
  per_record(state, kRecords);
  state.counters["tokens/record"] = double(sink.n) / double(state.iterations() * kRecords);
}
BENCHMARK(BM_RebuildStep3_Tokenize)->Unit(benchmark::kMillisecond);

// Step 4: the keyed digests. A pass digests each distinct word once (the rest
// hit its word cache), so this hashes the pass's distinct words and spreads
// the cost over the records; distinct_words says how many that is.
void BM_RebuildStep4_Digests(benchmark::State& state) {
  const StoredData& data = stored_data();
  std::vector<std::string> distinct;
  for (const Record& r : data.records) {
    for (std::string& t : tokenize(as_chars(r.payload))) distinct.push_back(std::move(t));
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const SecretKey master = fixture_master_key();
  const SecretKey key = index_key(master);
  const TermHasher hasher(key);
  for (auto _ : state) {
    for (const std::string& w : distinct) {
      TermDigest d = hasher.digest(w);
      benchmark::DoNotOptimize(d);
    }
  }
  per_record(state, kRecords);
  state.counters["distinct_words"] = double(distinct.size());
}
BENCHMARK(BM_RebuildStep4_Digests)->Unit(benchmark::kMillisecond);

// Steps 3 + 4 + postings: a whole rebuild pass over the decoded payloads.
void BM_RebuildStep5_IndexPass(benchmark::State& state) {
  const StoredData& data = stored_data();
  const SecretKey master = fixture_master_key();
  SearchIndex index;
  for (auto _ : state) {
    SearchIndex::Rebuild pass(index, master);
    for (const Record& r : data.records) pass.add(r.id, r.payload);
  }
  per_record(state, kRecords);
  state.counters["terms"] = double(index.term_count());
}
BENCHMARK(BM_RebuildStep5_IndexPass)->Unit(benchmark::kMillisecond);

// --- search -----------------------------------------------------------------

void run_search(benchmark::State& state, const char* query) {
  Database& db = shared_db();
  must_ok(db.flush_cache(), "flush");
  size_t hits = 0;
  IoCounters io;
  for (auto _ : state) {
    auto found = db.search(query);
    if (!found.ok()) state.SkipWithError("search failed");
    hits = found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = double(hits);
  io.report(state);
}

// Two-word queries, hits read back from the page file (nothing is cached).
void BM_Search(benchmark::State& state) { run_search(state, kQuery); }
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchMidWords(benchmark::State& state) { run_search(state, kMidQuery); }
BENCHMARK(BM_SearchMidWords)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SearchCommonWords(benchmark::State& state) { run_search(state, kCommonQuery); }
BENCHMARK(BM_SearchCommonWords)->Unit(benchmark::kMicrosecond)->UseRealTime();

void run_query_ids(benchmark::State& state, const char* query) {
  Database& db = shared_db();
  size_t hits = 0;
  for (auto _ : state) {
    auto ids = db.query_ids(query);
    hits = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["hits"] = double(hits);
}

void BM_QueryIds(benchmark::State& state) { run_query_ids(state, kQuery); }
BENCHMARK(BM_QueryIds)->Unit(benchmark::kMicrosecond);

void BM_QueryIdsMidWords(benchmark::State& state) { run_query_ids(state, kMidQuery); }
BENCHMARK(BM_QueryIdsMidWords)->Unit(benchmark::kMicrosecond);

void BM_QueryIdsCommonWords(benchmark::State& state) { run_query_ids(state, kCommonQuery); }
BENCHMARK(BM_QueryIdsCommonWords)->Unit(benchmark::kMicrosecond);

// A 6 MB query of one word and a stop word repeated: its tokens are kept and
// looked up once, so what it costs is reading the text.
void BM_QueryIdsRepeatedWords(benchmark::State& state) {
  std::string query;
  for (int i = 0; i < 500'000; ++i) query += "meeting the ";
  run_query_ids(state, query.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * query.size()));
}
BENCHMARK(BM_QueryIdsRepeatedWords)->Unit(benchmark::kMillisecond);

// --- reading ----------------------------------------------------------------

// get of records that are not in the cache, spread over the whole file. The
// counters show the file operations behind each get; syncs/op must stay 0.
void BM_GetUncached(benchmark::State& state) {
  Database& db = shared_db();
  must_ok(db.flush_cache(), "flush");
  IoCounters io;
  uint64_t id = 1;
  for (auto _ : state) {
    auto r = db.get(id);
    if (!r.ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
    id = (id + 7919) % kRecords + 1;
  }
  io.report(state);
}
BENCHMARK(BM_GetUncached)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListNotes(benchmark::State& state) {
  Database& db = shared_db();
  must_ok(db.flush_cache(), "flush");
  IoCounters io;
  for (auto _ : state) {
    auto ids = db.list_collection("notes");
    if (!ids.ok() || ids->size() != kNotes) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(ids);
  }
  per_record(state, kNotes);
  io.report(state);
}
BENCHMARK(BM_ListNotes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One small collection among 20,000 records of others: reads only its own.
void BM_ListSmallCollection(benchmark::State& state) {
  Database& db = shared_db();
  must_ok(db.flush_cache(), "flush");
  IoCounters io;
  for (auto _ : state) {
    auto records = db.list_records("journal");
    if (!records.ok() || records->size() != kJournal) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(records);
  }
  per_record(state, kJournal);
  io.report(state);
}
BENCHMARK(BM_ListSmallCollection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- writing ----------------------------------------------------------------

// One edit of one note as the app makes it: update (the next version comes
// from the catalog; the history record, the meta page and the new content
// commit together), then flush_cache. syncs/op counts the flushes: one for the
// commit and one for the page file at the checkpoint. Runs on a copy of the
// fixture; it grows by one history record per iteration.
// Runs `body` on an open copy of the fixture, removed afterwards.
template <typename Body>
void on_fixture_copy(const char* name, Body&& body) {
  const Fixture& fx = fixture();
  close_shared_db();  // the copy is taken from a closed, checkpointed file
  const std::string copy = fx.dir.file(name);
  if (!default_env().write_file(copy, must(default_env().read_file(fx.path), "read fixture")).ok()) {
    die("copy fixture");
  }
  {
    auto db = must(Database::open(counting_env(), copy, as_bytes(kPassphrase)), "open copy");
    body(*db);
  }
  (void)default_env().remove_file(copy);
  (void)default_env().remove_file(copy + "-wal");
}

void BM_UpdateNote(benchmark::State& state) {
  on_fixture_copy("update-copy.ml", [&](Database& db) {
    std::mt19937_64 rng(42);
    IoCounters io;
    uint64_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const uint64_t id = 1 + (n++ * 7919) % kNotes;
      const std::string text = make_note(rng, kNoteBytes);
      state.ResumeTiming();
      must_ok(db.update(id, as_bytes(text)), "update");
      must_ok(db.flush_cache(), "flush");
    }
    io.report(state);
  });
}
BENCHMARK(BM_UpdateNote)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A new note as the app saves it: put with an empty payload, then update with
// its text, each followed by flush_cache (4 flushes in all).
void BM_SaveNewNote(benchmark::State& state) {
  on_fixture_copy("save-copy.ml", [&](Database& db) {
    std::mt19937_64 rng(43);
    IoCounters io;
    for (auto _ : state) {
      state.PauseTiming();
      const std::string text = make_note(rng, kNoteBytes);
      state.ResumeTiming();
      const uint64_t id = must(db.put("notes", {}), "put");
      must_ok(db.flush_cache(), "flush");
      must_ok(db.update(id, as_bytes(text)), "update");
      must_ok(db.flush_cache(), "flush");
    }
    io.report(state);
  });
}
BENCHMARK(BM_SaveNewNote)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// History of one note with one version among 20,000 records: the catalog
// names its entry, so one record is read, opened and parsed.
void BM_HistoryOfOneNote(benchmark::State& state) {
  Database& db = shared_db();
  must_ok(db.flush_cache(), "flush");
  IoCounters io;
  uint64_t n = 0;
  for (auto _ : state) {
    auto entries = db.history(1 + (n++ * 7919) % kNotes);
    if (!entries.ok() || entries->size() != 1) state.SkipWithError("history failed");
    benchmark::DoNotOptimize(entries);
  }
  io.report(state);
}
BENCHMARK(BM_HistoryOfOneNote)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- export and import -------------------------------------------------------

const std::string& exported_document() {
  static const std::string* doc = new std::string(must(export_json(shared_db()), "export"));
  return *doc;
}

void BM_ExportJson(benchmark::State& state) {
  Database& db = shared_db();
  must_ok(db.flush_cache(), "flush");
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = export_json(db);
    if (!doc.ok()) state.SkipWithError("export failed");
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["doc_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ExportJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The writer alone, on records already read: what streaming the text costs
// on top of reading the records.
void BM_ExportWriterAlone(benchmark::State& state) {
  const StoredData& data = stored_data();
  size_t bytes = 0;
  for (auto _ : state) {
    ExportWriter writer(1'700'000'000);
    for (const Record& r : data.records) {
      if (!writer.add(r).ok()) state.SkipWithError("write failed");
    }
    std::string doc = std::move(writer).finish();
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["doc_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ExportWriterAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exported document imported into a new database (cheap costs: creation
// is not what is measured), including the index rebuild the import ends with.
void BM_ImportJson(benchmark::State& state) {
  const std::string& doc = exported_document();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ml::testing::TempDir>();
    auto db = must(Database::open(default_env(), dir->file("import" + std::to_string(n++) + ".ml"),
                                  as_bytes(kPassphrase), ml::testing::cheap_kdf()),
                   "create import target");
    state.ResumeTiming();
    auto imported = import_json(*db, doc);
    if (!imported.ok() || *imported != kRecords) state.SkipWithError("import failed");
    state.PauseTiming();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
  state.counters["doc_MB"] = double(doc.size()) / 1e6;
}
BENCHMARK(BM_ImportJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- a record at the largest accepted id --------------------------------------
// An import that gives one record an id near the largest accepted one leaves a
// page file of some 128 GiB, nearly all holes. Importing it, and then opening,
// listing and exporting, must cost what the pages written cost (here 100 notes
// and the far one), not what walking sixteen million empty slots would.

constexpr uint64_t kFarId = ml::MAX_RECORD_ID;
constexpr size_t kFarNotes = 100;

std::vector<Record> far_records() {
  std::mt19937_64 rng(11);
  std::vector<Record> records;
  for (size_t i = 0; i < kFarNotes; ++i) {
    records.push_back(Record{i + 1, "notes", 1, 1000, 2000, false, to_bytes(make_note(rng, kNoteBytes))});
  }
  records.push_back(Record{kFarId, "notes", 1, 1000, 2000, false, to_bytes(make_note(rng, kNoteBytes))});
  return records;
}

std::unique_ptr<Database> open_far(const std::string& path) {
  return must(Database::open(default_env(), path, as_bytes(kPassphrase), ml::testing::cheap_kdf()), "open far");
}

// The import itself, with the checkpoint that carries it into the page file.
void BM_FarId_Import(benchmark::State& state) {
  const std::vector<Record> records = far_records();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ml::testing::TempDir>();
    auto db = open_far(dir->file("far.ml"));
    state.ResumeTiming();
    if (!db->import_records(records).ok()) state.SkipWithError("import failed");
    must_ok(db->flush_cache(), "flush");
    state.PauseTiming();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FarId_Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const std::string& far_path() {
  static ml::testing::TempDir dir;  // removed when the process ends
  static const std::string* path = [] {
    auto p = new std::string(dir.file("far.ml"));
    auto db = open_far(*p);
    must(db->import_records(far_records()), "import far");
    must_ok(db->flush_cache(), "flush far");
    return p;
  }();
  return *path;
}

// Opening: the log replay, the key derivation (cheap here) and the index
// rebuild, which visits every stored record.
void BM_FarId_Open(benchmark::State& state) {
  const std::string& path = far_path();
  for (auto _ : state) {
    auto db = open_far(path);
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_FarId_Open)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FarId_ListAllAndExport(benchmark::State& state) {
  auto db = open_far(far_path());
  for (auto _ : state) {
    auto all = db->list_all();
    if (!all.ok() || all->size() != kFarNotes + 1) state.SkipWithError("list failed");
    auto doc = export_json(*db);
    if (!doc.ok()) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_FarId_ListAllAndExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace ml

ML_BENCHMARK_MAIN()
