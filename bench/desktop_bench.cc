// Costs of the command layer: a no-op command (page_count) straight through the
// dispatcher and through a marrowlark-cli --stdio process, and a full note save
// (put + update, each with its flush) set against the bare fsyncs it needs on
// this disk; and the answers that carry many records (list, search, history)
// at 10,000 notes of about 1 KB, step by step: the engine's read, writing the
// answer's text, making the reply line, and the whole request path.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "interchange/export_document.h"
#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/commands/dispatcher.h"
#include "ml-desktop/commands/dto.h"
#include "ml-desktop/commands/request.h"
#include "note_text.h"
#include "storage/database_internal.h"
#include "platform/env.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace ml::desktop {
namespace {

using nlohmann::json;

// The real Env with the data directory moved into a temporary directory, and a
// count of the syncs that reach the disk.
class BenchEnv final : public EnvWrapper {
 public:
  explicit BenchEnv(std::string data_home) : EnvWrapper(default_env()), data_home_(std::move(data_home)) {}
  uint64_t syncs() const { return syncs_; }

  IoResult<std::unique_ptr<File>> open_file(const std::string& p) override {
    auto f = EnvWrapper::open_file(p);
    if (!f) return std::move(f).error();
    return std::unique_ptr<File>(new CountingFile(std::move(f).value(), syncs_));
  }
  std::optional<std::string> get_env(const std::string& name) override {
    if (name == "XDG_DATA_HOME") return data_home_;
    return EnvWrapper::get_env(name);
  }

 private:
  class CountingFile final : public FileWrapper {
   public:
    CountingFile(std::unique_ptr<File> f, uint64_t& syncs) : FileWrapper(std::move(f)), syncs_(syncs) {}
    IoStatus sync() override {
      ++syncs_;
      return FileWrapper::sync();
    }

   private:
    uint64_t& syncs_;
  };

  std::string data_home_;
  uint64_t syncs_ = 0;
};

Json must(Answer a) {
  if (!a) {
    std::fprintf(stderr, "bench command failed: %s\n", a.error().c_str());
    std::abort();
  }
  return std::move(a).value();
}

void BM_PageCountThroughDispatcher(benchmark::State& st) {
  ml::testing::TempDir tmp;
  BenchEnv env(tmp.path());
  AppState state(ml::testing::cheap_kdf());
  must(dispatch(state, env, "open_db", {{"name", "bench"}, {"passphrase", "pw"}}));
  const json no_args = json::object();
  for (auto _ : st) benchmark::DoNotOptimize(must(dispatch(state, env, "page_count", no_args)));
}
BENCHMARK(BM_PageCountThroughDispatcher);

// A marrowlark-cli --stdio child with pipes both ways.
class StdioChild {
 public:
  explicit StdioChild(const std::string& data_home) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("XDG_DATA_HOME=" + data_home);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char arg0[] = ML_CLI_PATH, arg1[] = "--stdio";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid_, ML_CLI_PATH, &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = ::fdopen(from_child[0], "r");
  }
  ~StdioChild() {
    ::close(in_);  // end of input ends the child
    std::fclose(out_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::string request(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != ssize_t(l.size())) std::abort();
    char* reply = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&reply, &cap, out_);
    std::string r = n > 0 ? std::string(reply, size_t(n)) : std::string();
    std::free(reply);
    return r;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  FILE* out_ = nullptr;
};

void BM_PageCountThroughCliStdio(benchmark::State& st) {
  ml::testing::TempDir tmp;
  StdioChild child(tmp.path());
  // The program opens with the real key-derivation costs; that is set-up, not measured.
  std::string opened = child.request(R"({"cmd":"open_db","args":{"name":"bench","passphrase":"pw"}})");
  if (opened.rfind("{\"ok\"", 0) != 0) {
    st.SkipWithError(opened.c_str());
    return;
  }
  const std::string request = R"({"cmd":"page_count"})";
  for (auto _ : st) benchmark::DoNotOptimize(child.request(request));
}
BENCHMARK(BM_PageCountThroughCliStdio);

// One bare durable write: 8 KiB appended, then fdatasync. The file is emptied
// now and then (untimed) so that it stays small.
class RawFsync {
 public:
  explicit RawFsync(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)), page_(8192, 0xA5) {}
  ~RawFsync() { ::close(fd_); }
  void reset() {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    ::fdatasync(fd_);
    at_ = 0;
  }
  void write_and_sync() {
    if (::pwrite(fd_, page_.data(), page_.size(), at_) != ssize_t(page_.size())) std::abort();
    ::fdatasync(fd_);
    at_ += off_t(page_.size());
  }

 private:
  int fd_;
  std::vector<uint8_t> page_;
  off_t at_ = 0;
};

void BM_RawFsync(benchmark::State& st) {
  ml::testing::TempDir tmp;
  const bool append = st.range(0) == 1;
  int fd = ::open(tmp.file("f").c_str(), O_RDWR | O_CREAT, 0600);
  std::vector<uint8_t> page(8192, 0xA5);
  off_t at = 0;
  for (auto _ : st) {
    if (::pwrite(fd, page.data(), page.size(), at) != ssize_t(page.size())) std::abort();
    ::fdatasync(fd);
    if (append) at += 8192;
  }
  ::close(fd);
  st.SetLabel(append ? "append 8 KiB + fdatasync" : "overwrite 8 KiB + fdatasync");
}
BENCHMARK(BM_RawFsync)->Arg(0)->Arg(1);

// `n` notes of about 600 bytes, imported in one go.
std::string export_document(int n) {
  json records = json::array();
  for (int i = 1; i <= n; ++i) {
    records.push_back({{"id", i}, {"collection", "notes"}, {"version", 1}, {"created_at", 1000}, {"updated_at", 1000},
                       {"deleted", false}, {"payload", "note " + std::to_string(i) + std::string(600, 'y')}});
  }
  return json({{"format", "marrowlark-export"}, {"version", 1}, {"exported_at", "2024-01-01T00:00:00Z"},
               {"records", records}})
      .dump();
}

// What saving a note costs the user: the page creates it (put) and saves the
// text into it (update), each followed by its flush. The argument is the number
// of records already in the database: keeping a version reads every record
// (the engine finds a record's versions by scanning), so the cost grows with it.
// Few iterations, so that the database does not grow much while measuring.
void BM_NoteSave(benchmark::State& st) {
  ml::testing::TempDir tmp;
  BenchEnv env(tmp.path());
  AppState state(ml::testing::cheap_kdf());
  must(dispatch(state, env, "open_db", {{"name", "bench"}, {"passphrase", "pw"}}));
  if (st.range(0) > 0) must(dispatch(state, env, "import_json", {{"json", export_document(int(st.range(0)))}}));
  const json put_args = {{"collection", "notes"}, {"payload", ""}};
  const std::string text(600, 'x');
  RawFsync raw(tmp.file("raw"));
  using Clock = std::chrono::steady_clock;

  // Each save is followed (untimed) by as many bare fsyncs as it issued, so that
  // both see the same disk at nearly the same moment on a shared machine.
  double save_seconds = 0, raw_seconds = 0;
  uint64_t syncs = 0;
  for (auto _ : st) {
    const uint64_t before = env.syncs();
    auto t0 = Clock::now();
    Json id = must(dispatch(state, env, "put", put_args));
    must(dispatch(state, env, "update", {{"id", id}, {"payload", text}}));
    auto t1 = Clock::now();
    st.PauseTiming();
    const uint64_t n = env.syncs() - before;
    raw.reset();
    auto t2 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) raw.write_and_sync();
    auto t3 = Clock::now();
    save_seconds += std::chrono::duration<double>(t1 - t0).count();
    raw_seconds += std::chrono::duration<double>(t3 - t2).count();
    syncs += n;
    st.ResumeTiming();
  }
  const double iterations = double(st.iterations());
  st.counters["fsyncs_per_save"] = double(syncs) / iterations;
  st.counters["bare_fsyncs_ms"] = raw_seconds / iterations * 1e3;
  st.counters["x_bare_fsyncs"] = save_seconds / raw_seconds;
}
BENCHMARK(BM_NoteSave)->Arg(0)->Arg(100)->Arg(1000)->Iterations(60)->Unit(benchmark::kMillisecond);

// --- answers that carry many records -----------------------------------------

// 10,000 notes of about 1 KB (some 150 words of a Zipf-drawn vocabulary), put
// in by one import, and one of them with 20 earlier versions. Built once and
// shared by the benchmarks below.
struct TenThousandNotes {
  static constexpr size_t kNotes = 10000;
  static constexpr uint64_t kNoteWithHistory = 5000;
  ml::testing::TempDir tmp;
  BenchEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};

  static TenThousandNotes& get() {
    static TenThousandNotes fixture;
    return fixture;
  }

  template <typename Fn>
  auto with_db(Fn&& fn) {
    auto guard = state.lock_db();
    return fn(*guard.db());
  }

 private:
  TenThousandNotes() {
    must(dispatch(state, env, "open_db", {{"name", "bench"}, {"passphrase", "pw"}}));
    std::mt19937_64 rng(7);
    ExportWriter writer(1'700'000'000);
    for (size_t i = 0; i < kNotes; ++i) {
      const std::string text = ml::bench::make_note(rng, 1024);
      Record r{i + 1, "notes", 1, 1'700'000'000'000 + int64_t(i), 1'700'000'000'000 + int64_t(i), false,
               Bytes(text.begin(), text.end())};
      if (!writer.add(r).ok()) std::abort();
    }
    must(dispatch(state, env, "import_json", {{"json", std::move(writer).finish()}}));
    for (int v = 0; v < 20; ++v) {
      const std::string text = ml::bench::make_note(rng, 1024);
      must(dispatch(state, env, "update", {{"id", kNoteWithHistory}, {"payload", text}}));
    }
  }
};

// A word in about 15% of the notes: the search as the user types it.
constexpr const char* kCommonWord = "teatro";

Status visit_list(Database& db, const std::function<void(const Record&)>& visit) {
  return db.visit_collection("notes", visit);
}
Status visit_search(Database& db, const std::function<void(const Record&)>& visit) {
  return db.visit_search(kCommonWord, visit);
}

using Visitor = Status (*)(Database&, const std::function<void(const Record&)>&);

size_t count(Database& db, Visitor visit) {
  size_t n = 0;
  if (!visit(db, [&](const Record&) { ++n; }).ok()) std::abort();
  return n;
}

// The engine's read with the records held decoded (every read but the first
// after an opening or a change), and without them (every page read and opened).
void engine_read(benchmark::State& st, Visitor visit) {
  auto& f = TenThousandNotes::get();
  const bool cold = st.range(0) == 1;
  size_t n = 0;
  for (auto _ : st) {
    f.with_db([&](Database& db) {
      n = cold ? DatabaseTestAccess::without_kept_records(db, [&] { return count(db, visit); }) : count(db, visit);
      return 0;
    });
  }
  st.counters["records"] = double(n);
}
void BM_ListEngineRead10k(benchmark::State& st) { engine_read(st, visit_list); }
BENCHMARK(BM_ListEngineRead10k)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_SearchEngineRead10k(benchmark::State& st) { engine_read(st, visit_search); }
BENCHMARK(BM_SearchEngineRead10k)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Writing the answer's text as the dispatcher does, from the records the
// engine hands over (held decoded), then the reply line made in the text's
// buffer; the engine's visit is included, as it cannot be taken apart.
void text_writing(benchmark::State& st, Visitor visit) {
  auto& f = TenThousandNotes::get();
  f.with_db([&](Database& db) {
    size_t bytes = 0;
    for (auto _ : st) {
      RecordListWriter writer;
      if (!visit(db, [&](const Record& r) { writer.add(r); }).ok()) std::abort();
      std::string text = std::move(writer).finish();
      if (st.range(0) == 1) text = reply_line(Answer::from_json_text(std::move(text)));
      bytes = text.size();
      benchmark::DoNotOptimize(text);
    }
    st.counters["MB"] = double(bytes) / 1e6;
    return 0;
  });
}
void BM_ListTextWriting10k(benchmark::State& st) { text_writing(st, visit_list); }
BENCHMARK(BM_ListTextWriting10k)->ArgName("reply")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_SearchTextWriting10k(benchmark::State& st) { text_writing(st, visit_search); }
BENCHMARK(BM_SearchTextWriting10k)->ArgName("reply")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole native side of a bridge call: request text in, reply line out.
void request_path(benchmark::State& st, const std::string& request) {
  auto& f = TenThousandNotes::get();
  size_t bytes = 0;
  for (auto _ : st) {
    std::string reply = reply_line(answer_request(f.state, f.env, request));
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["MB"] = double(bytes) / 1e6;
}
void BM_ListRequestPath10k(benchmark::State& st) {
  request_path(st, R"({"cmd":"list","args":{"collection":"notes"}})");
}
BENCHMARK(BM_ListRequestPath10k)->Unit(benchmark::kMillisecond);
void BM_SearchRequestPath10k(benchmark::State& st) {
  request_path(st, std::string(R"({"cmd":"search","args":{"query":")") + kCommonWord + "\"}}");
}
BENCHMARK(BM_SearchRequestPath10k)->Unit(benchmark::kMillisecond);

// The export command as the window's status panel sends it every 2 s, and as
// the peer comparison runs it: the document written as the answer's string
// literal, then the reply line. `cold`: no record kept decoded (every page read
// and opened, as before any listing or after the database dropped them).
void BM_ExportRequestPath10k(benchmark::State& st) {
  auto& f = TenThousandNotes::get();
  const std::string request = R"({"cmd":"export_json","args":{}})";
  size_t bytes = 0;
  for (auto _ : st) {
    std::string reply;
    if (st.range(0) == 1) {
      Database* db = f.with_db([](Database& db) { return &db; });
      reply = DatabaseTestAccess::without_kept_records(
          *db, [&] { return reply_line(answer_request(f.state, f.env, request)); });
    } else {
      reply = reply_line(answer_request(f.state, f.env, request));
    }
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ExportRequestPath10k)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// History of a note with 20 earlier versions: the engine's read (entries
// decoded from their records) and the text.
void BM_HistoryEngineRead(benchmark::State& st) {
  auto& f = TenThousandNotes::get();
  for (auto _ : st) {
    f.with_db([&](Database& db) {
      auto entries = db.history(TenThousandNotes::kNoteWithHistory);
      if (!entries.ok() || entries->size() != 20) std::abort();
      benchmark::DoNotOptimize(entries);
      return 0;
    });
  }
}
BENCHMARK(BM_HistoryEngineRead)->Unit(benchmark::kMicrosecond);
void BM_HistoryTextWriting(benchmark::State& st) {
  auto& f = TenThousandNotes::get();
  const std::vector<HistoryEntry> entries =
      f.with_db([&](Database& db) { return db.history(TenThousandNotes::kNoteWithHistory).value(); });
  for (auto _ : st) benchmark::DoNotOptimize(history_list_text(entries));
}
BENCHMARK(BM_HistoryTextWriting)->Unit(benchmark::kMicrosecond);
void BM_HistoryRequestPath(benchmark::State& st) {
  request_path(st, R"({"cmd":"history","args":{"id":)" + std::to_string(TenThousandNotes::kNoteWithHistory) + "}}");
}
BENCHMARK(BM_HistoryRequestPath)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ml::desktop

ML_BENCHMARK_MAIN()
