// Whole-file replacement under crashes: at every flush point, with and without
// losing what was not flushed, the file holds its old or its new content. Also
// the folder model of the fault-injecting env the proof relies on.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.h"
#include "testing/fault_env.h"
#include "testing/os_failures.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using ml::testing::FaultEnv;
enum class Loss { PowerLoss, ProcessCrash };

// The file's content, or nothing when it does not exist.
std::optional<std::string> content(const std::string& path) {
  if (!default_env().file_exists(path)) return std::nullopt;
  auto bytes = default_env().read_file(path);
  EXPECT_TRUE(bytes.ok());
  return std::string(as_chars(bytes.value()));
}

size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplaceFileDurably, HoldsOldOrNewContentAfterACrashAtAnyFlush) {
  for (std::optional<std::string> old : {std::optional<std::string>(), std::optional<std::string>("old content")}) {
    auto prepare = [&](const std::string& path) {
      if (old) {
        ASSERT_TRUE(default_env().write_file(path, as_bytes(*old)).ok());
      }
    };
    int flushes = 0;
    {
      ml::testing::TempDir dir;
      prepare(dir.file("f"));
      FaultEnv env;
      ASSERT_TRUE(replace_file_durably(env, dir.file("f"), as_bytes("new")).ok());
      flushes = env.sync_count();
      EXPECT_EQ(content(dir.file("f")), "new");
      EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
    }
    ASSERT_GE(flushes, 2);  // the new file, then the folder
    for (Loss loss : {Loss::PowerLoss, Loss::ProcessCrash}) {
      for (int k = 0; k <= flushes; ++k) {
        SCOPED_TRACE(std::string(old ? "replacing" : "creating") + ", after " + std::to_string(k) + " flushes, " +
                     (loss == Loss::PowerLoss ? "power loss" : "process crash"));
        ml::testing::TempDir dir;
        const std::string path = dir.file("f");
        prepare(path);
        FaultEnv env;
        env.die_after_syncs(k);
        const bool acknowledged = replace_file_durably(env, path, as_bytes("new")).ok();
        if (loss == Loss::PowerLoss) env.drop_unsynced(); else env.revive();
        const std::optional<std::string> seen = content(path);
        if (acknowledged) {
          EXPECT_EQ(seen, "new");
        } else {
          EXPECT_TRUE(seen == old || seen == "new") << (seen ? *seen : "(absent)");
        }
      }
    }
  }
}

TEST(ReplaceFileDurably, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
  ml::testing::TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(default_env().write_file(path, as_bytes("old")).ok());
  FaultEnv env;
  for (FaultEnv::Op op : {FaultEnv::Op::Write, FaultEnv::Op::Sync, FaultEnv::Op::Rename}) {
    env.fail_nth(op, 1, IoError::from_os(ml::testing::disk_full_failure().code));
    auto st = replace_file_durably(env, path, as_bytes("new"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().category(), IoCategory::StorageFull);
    EXPECT_EQ(content(path), "old");
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  // Writing in place, by contrast, loses the old content to the same fault.
  env.fail_nth(FaultEnv::Op::Write, 1, IoError::from_os(ml::testing::disk_full_failure().code));
  EXPECT_FALSE(env.write_file(path, as_bytes("new")).ok());
  EXPECT_EQ(content(path), "");
}

TEST(FaultEnvFolders, NamesNotFlushedWithTheirFolderAreLostInAPowerLoss) {
  ml::testing::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  ASSERT_TRUE(default_env().write_file(a, as_bytes("A")).ok());
  ASSERT_TRUE(default_env().write_file(b, as_bytes("B")).ok());
  FaultEnv env;

  // A synced new file, a rename over another file and a removal, none of them
  // flushed in the folder: a power loss undoes all three.
  {
    auto file = env.open_file(c);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_at(0, as_bytes("C").data(), 1).ok());
    ASSERT_TRUE((*file)->sync().ok());
  }
  ASSERT_TRUE(env.rename_file(a, b).ok());
  ASSERT_TRUE(env.remove_file(b).ok());
  env.drop_unsynced();
  EXPECT_EQ(content(a), "A");
  EXPECT_EQ(content(b), "B");
  EXPECT_EQ(content(c), std::nullopt);

  // The same, flushed: all three survive.
  {
    auto file = env.open_file(c);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_at(0, as_bytes("C").data(), 1).ok());
    ASSERT_TRUE((*file)->sync().ok());
  }
  ASSERT_TRUE(env.rename_file(a, b).ok());
  ASSERT_TRUE(remove_file_durably(env, c).ok());
  env.drop_unsynced();
  EXPECT_EQ(content(a), std::nullopt);
  EXPECT_EQ(content(b), "A");
  EXPECT_EQ(content(c), std::nullopt);
}

}  // namespace
}  // namespace ml
