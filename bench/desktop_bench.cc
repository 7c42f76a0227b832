// Costs of the command layer: a no-op command (page_count) straight through the
// dispatcher and through a marrowlark-cli --stdio process, and a full note save
// (put + update, each with its flush) set against the bare fsyncs it needs on
// this disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_main.h"
#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/commands/dispatcher.h"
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

}  // namespace
}  // namespace ml::desktop

ML_BENCHMARK_MAIN()
