// A full disk on a real small file system: a memory file system mounted in a
// mount namespace of the test's own, filled by saves until nothing fits.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using Texts = std::vector<std::string>;

EResult<std::unique_ptr<Database>> open_db(Env& env, const std::string& path) {
  return Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
}

uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

// The texts of the notes, sorted.
Texts notes(Database& db) {
  Texts out;
  auto records = db.list_records("notes");
  EXPECT_TRUE(records.ok()) << records.error().to_string();
  if (records.ok()) {
    for (const Record& r : *records) out.emplace_back(as_chars(r.payload));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- a real small file system -------------------------------------------------

// A memory file system of `bytes` mounted over a fresh folder, in a mount
// namespace of the test process's own (so nobody else sees it, and it goes
// away with the process at the latest). Where mounting is not allowed (no
// privilege, a container without it), `why` says so and nothing is mounted.
class SmallFileSystem {
 public:
  SmallFileSystem(uint64_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    // Private below the root, so that the mount does not travel to the
    // namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size.c_str()) != 0) {
      why_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) (void)::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string file(std::string_view name) const { return dir_.file(name); }

 private:
  ml::testing::TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST(SmallFileSystemTest, AReservationThatDoesNotFitLeavesTheFileAsItWas) {
  SmallFileSystem fs(64 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  auto file = default_env().open_file(fs.file("f"));
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(write_all_at(**file, 0, as_bytes("head").data(), 4).ok());

  // A large reservation is taken ahead; a few pages are written as zeros.
  // Either way the disk's room runs out part-way, and what was taken goes back.
  for (uint64_t n : {uint64_t(1024 * 1024), uint64_t(64 * 1024)}) {
    SCOPED_TRACE(n);
    auto refused = (*file)->reserve(PAGE_SIZE, n);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().category(), IoCategory::StorageFull);
    EXPECT_EQ(*(*file)->length(), 4u);
  }

  // What fits is taken whole: the next writes into it cannot fail.
  ASSERT_TRUE((*file)->reserve(PAGE_SIZE, 2 * PAGE_SIZE).ok());
  EXPECT_EQ(*(*file)->length(), 3 * PAGE_SIZE);
  ASSERT_TRUE((*file)->reserve(0, PAGE_SIZE).ok());  // never shortens, never changes a byte
  EXPECT_EQ(*(*file)->length(), 3 * PAGE_SIZE);
  uint8_t head[4];
  ASSERT_TRUE(read_exact_at(**file, 0, head, 4).ok());
  EXPECT_EQ(std::string(head, head + 4), "head");
}

// Saves until the disk is full, with a filler file of each of a few sizes so
// that the space runs out at different points of a save: in the log's batch
// (the save fails, nothing is committed) or in the page file's growth (the
// save is committed, its checkpoint fails). Then the filler goes, and the
// database goes on, reopens, and holds exactly the committed notes.
TEST(SmallFileSystemTest, SavingUntilTheDiskIsFull) {
  int committed_but_not_checkpointed = 0;
  for (uint64_t filler_pages = 8; filler_pages < 12; ++filler_pages) {
    SCOPED_TRACE("filler of " + std::to_string(filler_pages) + " x 4 KiB");
    SmallFileSystem fs(256 * 1024);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    const std::string path = fs.file("n.ml");
    ASSERT_TRUE(default_env().write_file(fs.file("filler"), Bytes(filler_pages * 4096, 0x5A)).ok());
    auto db = open_db(default_env(), path);
    ASSERT_TRUE(db.ok()) << db.error().to_string();

    Texts committed;
    bool full = false;
    for (int i = 0; i < 100 && !full; ++i) {
      const std::string text = "note " + std::to_string(i);
      auto id = (*db)->put("notes", as_bytes(text));
      if (id.ok()) committed.push_back(text);
      const bool checkpointed = id.ok() && (*db)->flush_cache().ok();
      if (id.ok() && !checkpointed) ++committed_but_not_checkpointed;
      full = !checkpointed;
      ASSERT_EQ(size_of(path) % PAGE_SIZE, 0u);
    }
    ASSERT_TRUE(full) << "the disk never filled";
    std::sort(committed.begin(), committed.end());
    EXPECT_EQ(notes(**db), committed);

    ASSERT_TRUE(default_env().remove_file(fs.file("filler")).ok());
    auto id = (*db)->put("notes", as_bytes("after"));  // retries the checkpoint first
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    ASSERT_TRUE((*db)->flush_cache().ok());
    committed.push_back("after");
    std::sort(committed.begin(), committed.end());
    db->reset();

    auto reopened = open_db(default_env(), path);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_EQ(notes(**reopened), committed);
  }
  EXPECT_GT(committed_but_not_checkpointed, 0) << "no filler size made a checkpoint fail after its commit";
}

}  // namespace
}  // namespace ml
