// File::next_data: the stretches of data of a sparse file, through the
// system's files, the forwarding wrapper and the fault-injecting env, and the
// plain answer of a file that cannot tell holes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "testing/fault_env.h"
#include "testing/os_failures.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using Stretches = std::vector<ByteRange>;

// Every stretch from offset 0 on, checking the contract along the way.
Stretches walk(File& file) {
  Stretches out;
  uint64_t offset = 0;
  // Each call starts where the previous stretch ended, so a stretch that did not advance would
  // loop forever; the guard of 1000 turns that into a test failure instead of a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    auto next = file.next_data(offset);
    EXPECT_TRUE(next.ok());
    // An error or an empty answer (no further data) ends the walk; on an error the check above has
    // already failed.
    if (!next.ok() || !*next) return out;
    EXPECT_GE((*next)->begin, offset);
    EXPECT_GT((*next)->end, (*next)->begin);
    out.push_back(**next);
    offset = (*next)->end;
  }
  ADD_FAILURE() << "no end to the stretches";
  return out;
}

// Requires one stretch to hold all n bytes, so bytes split across two adjacent stretches count as
// not covered.
bool covered(const Stretches& stretches, uint64_t offset, uint64_t n) {
  for (const ByteRange& r : stretches) {
    if (r.begin <= offset && offset + n <= r.end) return true;
  }
  return false;
}

TEST(NextDataTest, SparseFilesReportTheirWrittenStretchesOnly) {
  ml::testing::TempDir dir;
  ml::testing::FaultEnv fault_env;
  struct Case {
    const char* name;
    Env& env;
  };
  const Case cases[] = {{"system", default_env()}, {"fault env", fault_env}};
  constexpr uint64_t kFar = uint64_t(1) << 36;  // 64 GiB into the file
  const std::vector<std::pair<uint64_t, std::string>> writes = {
      {0, "head"}, {uint64_t(1) << 30, "middle"}, {kFar, "tail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = c.env.open_file(dir.file(c.name));
    ASSERT_TRUE(file.ok());
    for (const auto& [offset, text] : writes) {
      ASSERT_TRUE((*file)->write_at(offset, reinterpret_cast<const uint8_t*>(text.data()), text.size()).ok());
    }
    const Stretches stretches = walk(**file);
    uint64_t total = 0;
    for (const ByteRange& r : stretches) total += r.end - r.begin;
    for (const auto& [offset, text] : writes) EXPECT_TRUE(covered(stretches, offset, text.size())) << offset;
    // Only where the system reports holes: otherwise the whole file may come back as data, and
    // only coverage is checked.
    if (ml::testing::system_reports_holes()) {
      EXPECT_LT(total, uint64_t(1) << 24) << "the holes are skipped";
    }
    const uint64_t len = *(*file)->length();
    EXPECT_FALSE(*(*file)->next_data(len)) << "nothing at the end";
    // Half of kFar (32 GiB) lies inside the hole before "tail", so the answer must start at or
    // after it and still hold the 4 bytes at 64 GiB.
    auto from_hole = (*file)->next_data(kFar / 2);
    ASSERT_TRUE(from_hole.ok() && *from_hole);
    EXPECT_GE((*from_hole)->begin, kFar / 2);
    EXPECT_TRUE(covered({**from_hole}, kFar, 4)) << "from inside a hole: the next stretch";

    ASSERT_TRUE((*file)->set_length(0).ok());
    EXPECT_FALSE(*(*file)->next_data(0)) << "an empty file holds no data";
  }
}

// A file that cannot tell holes: all of its rest is one stretch.
class PlainFile final : public File {
 public:
  explicit PlainFile(uint64_t length) : length_(length) {}
  IoResult<size_t> read_at(uint64_t, uint8_t*, size_t) override { return size_t(0); }
  IoResult<size_t> write_at(uint64_t, const uint8_t*, size_t n) override { return n; }
  IoResult<uint64_t> length() override { return length_; }
  IoStatus set_length(uint64_t length) override {
    length_ = length;
    return {};
  }
  IoStatus sync() override { return {}; }

 private:
  uint64_t length_;
};

// PlainFile overrides no next_data, so these calls reach File's own answer: [offset, length) or
// nothing.
TEST(NextDataTest, FilesThatCannotTellHolesReportTheRestAsData) {
  FileWrapper wrapped(std::make_unique<PlainFile>(100));
  for (File* file : {static_cast<File*>(&wrapped), &wrapped.target()}) {
    EXPECT_EQ(**file->next_data(0), (ByteRange{0, 100}));
    EXPECT_EQ(**file->next_data(40), (ByteRange{40, 100}));
    // At or past the length, as at 100 and 1000, there is no stretch at all.
    EXPECT_FALSE(*file->next_data(100));
    EXPECT_FALSE(*file->next_data(1000));
  }
}

}  // namespace
}  // namespace ml
