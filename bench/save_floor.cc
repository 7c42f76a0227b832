// A save against its floor. The floor is what the files' state after every
// changing command demands of a save, done with bare system calls on the same
// disk: one append to the log of the size a put appends, and its flush; the
// put's page writes into a copy of the page file (the new record's page past
// the end, the meta page at 0), and their flush; one truncation of the log to
// nothing. A put of a note of about 1 KiB followed by the checkpoint that ends
// every changing command is measured in the same run, alternating with the
// floor, at 0, 1,000 and 10,000 notes; and the put's time is split by file
// operation, to show where whatever is above the floor goes.
//
//   save_floor [--dir DIR] [--rounds N]     (DIR: a folder on the disk to measure)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interchange/export_document.h"
#include "interchange/interchange.h"
#include "platform/memory.h"
#include "storage/database.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"
#include "note_text.h"

namespace ml {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "save_floor: %s\n", what.c_str());
  std::exit(1);
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what + ": " + std::strerror(errno));
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// --- time spent per file operation, for the split of a put ------------------

struct OpTimes {
  std::map<std::string, double> ms;      // "log write", "page sync", ...
  std::map<std::string, uint64_t> calls;
};

class TimedFile final : public FileWrapper {
 public:
  TimedFile(std::unique_ptr<File> base, std::string which, OpTimes& times)
      : FileWrapper(std::move(base)), which_(std::move(which)), times_(times) {}

  template <typename F>
  auto timed(const char* op, F&& f) {
    const auto t0 = Clock::now();
    auto r = f();
    const std::string key = which_ + " " + op;
    times_.ms[key] += ms_since(t0);
    ++times_.calls[key];
    return r;
  }
 public:
  IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
    return timed("write", [&] { return FileWrapper::write_at(offset, buf, n); });
  }
  IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    return timed("read", [&] { return FileWrapper::read_at(offset, buf, n); });
  }
  IoResult<uint64_t> length() override {
    return timed("length", [&] { return FileWrapper::length(); });
  }
  IoStatus set_length(uint64_t length) override {
    return timed("set_length", [&] { return FileWrapper::set_length(length); });
  }
  IoStatus reserve(uint64_t offset, uint64_t n) override {
    return timed("reserve", [&] { return FileWrapper::reserve(offset, n); });
  }
  IoStatus sync() override {
    return timed("sync", [&] { return FileWrapper::sync(); });
  }

 private:
  std::string which_;
  OpTimes& times_;
};

class TimedEnv final : public EnvWrapper {
 public:
  TimedEnv() : EnvWrapper(default_env()) {}
  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override {
    auto f = EnvWrapper::open_file(path);
    if (!f.ok()) return std::move(f).error();
    const bool log = path.size() > 4 && path.compare(path.size() - 4, 4, "-wal") == 0;
    return std::unique_ptr<File>(new TimedFile(std::move(f).value(), log ? "log" : "page", times));
  }
  OpTimes times;
};

// --- the floor ----------------------------------------------------------------

class Floor {
 public:
  // A copy of the page file `page_path` and an empty log beside it, in `dir`.
  Floor(const std::string& dir, const std::string& page_path) {
    page_ = ::open((dir + "/floor.ml").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log_ = ::open((dir + "/floor.ml-wal").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(page_ >= 0 && log_ >= 0, "floor files");
    const int src = ::open(page_path.c_str(), O_RDONLY | O_CLOEXEC);
    check(src >= 0, "open page file");
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::read(src, buf.data(), buf.size());
      check(n >= 0, "read page file");
      if (n == 0) break;
      check(::write(page_, buf.data(), size_t(n)) == n, "copy page file");
    }
    ::close(src);
    check(::fsync(page_) == 0, "flush copy");
    struct stat st {};
    check(::fstat(page_, &st) == 0, "stat copy");
    end_ = uint64_t(st.st_size);
    image_.assign(PAGE_SIZE, 0x5A);
  }
  ~Floor() {
    ::close(page_);
    ::close(log_);
  }

  // One save's system calls; the page file grows by one page, as a put's does.
  double save(size_t log_bytes) {
    log_image_.assign(log_bytes, 0xA5);
    const auto t0 = Clock::now();
    check(::pwrite(log_, log_image_.data(), log_bytes, 0) == ssize_t(log_bytes), "log append");
    check(::fdatasync(log_) == 0, "log flush");
    check(::pwrite(page_, image_.data(), PAGE_SIZE, off_t(end_)) == ssize_t(PAGE_SIZE), "page write");
    check(::pwrite(page_, image_.data(), PAGE_SIZE, 0) == ssize_t(PAGE_SIZE), "meta write");
    check(::fdatasync(page_) == 0, "page flush");
    check(::ftruncate(log_, 0) == 0, "log truncation");
    const double ms = ms_since(t0);
    end_ += PAGE_SIZE;
    return ms;
  }

 private:
  int page_ = -1;
  int log_ = -1;
  uint64_t end_ = 0;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> log_image_;
};

// --- the database -------------------------------------------------------------

std::unique_ptr<Database> database_of(Env& env, const std::string& path, size_t notes, std::mt19937_64& rng) {
  auto db = Database::open(env, path, as_bytes("floor"), ml::testing::cheap_kdf());
  if (!db.ok()) die("create: " + db.error().to_string());
  if (notes > 0) {
    std::vector<Record> records(notes);
    for (size_t i = 0; i < notes; ++i)
      records[i] = Record{i + 1, "notes", 1, 1'700'000'000'000, 1'700'000'000'000, false,
                          to_bytes(bench::make_note(rng, 1024))};
    auto doc = write_export_document(records, 1'700'000'000);
    if (!doc.ok()) die("document");
    auto imported = import_json(**db, *doc);
    if (!imported.ok()) die("import: " + imported.error().to_string());
    if (!(*db)->flush_cache().ok()) die("flush");
  }
  return std::move(db).value();
}

void measure(const std::string& base, size_t notes, int rounds) {
  ml::testing::TempDir dir(base);
  const std::string path = dir.file("notes.ml");
  std::mt19937_64 rng(42 + notes);
  TimedEnv env;
  std::unique_ptr<Database> db = database_of(env, path, notes, rng);

  // What one put appends to the log: measured on a first put, before its checkpoint.
  const std::string first = bench::make_note(rng, 1024);
  if (!db->put("notes", as_bytes(first)).ok()) die("put");
  struct stat st {};
  check(::stat((path + "-wal").c_str(), &st) == 0, "stat log");
  const size_t log_bytes = size_t(st.st_size);
  if (!db->flush_cache().ok()) die("flush");

  Floor floor(dir.path(), path);
  std::vector<double> floor_ms, put_ms;
  env.times = {};
  for (int r = 0; r < rounds; ++r) {
    floor_ms.push_back(floor.save(log_bytes));
    const std::string text = bench::make_note(rng, 1024);
    const auto t0 = Clock::now();
    if (!db->put("notes", as_bytes(text)).ok()) die("put");
    if (!db->flush_cache().ok()) die("flush");
    put_ms.push_back(ms_since(t0));
  }
  const double f = median(floor_ms), p = median(put_ms);
  std::printf("%6zu notes: put %.3f ms, floor %.3f ms, ratio %.2fx (medians of %d; log append %zu bytes)\n", notes,
              p, f, p / f, rounds, log_bytes);
  for (const auto& [op, ms] : env.times.ms)
    std::printf("         %-16s %3.1f calls %.3f ms per put\n", op.c_str(),
                double(env.times.calls[op]) / rounds, ms / rounds);
}

}  // namespace
}  // namespace ml

int main(int argc, char** argv) {
  ml::tune_process_memory();
  std::string dir = "/tmp";
  int rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  for (size_t notes : {size_t(0), size_t(1000), size_t(10000)}) ml::measure(dir, notes, rounds);
  return 0;
}
