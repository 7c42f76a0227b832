// Keeping the process's memory out of core dumps, through the POSIX system's
// own flags and limits.
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <cstdlib>

namespace ml {
namespace {

// The key derivation's area is marked to be left out of core dumps ("dd"
// among the mapping's flags in /proc/self/smaps).
TEST(WorkAreaTest, IsLeftOutOfCoreDumps) {
  const size_t bytes = size_t(8) << 20;
  uint8_t* area = map_work_area(bytes);
  ASSERT_NE(area, nullptr);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false, found = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2) {  // a mapping's first line
      inside = begin <= uintptr_t(area) && uintptr_t(area) < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      found = true;
      EXPECT_NE((line + " ").find(" dd "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found);
  unmap_work_area(area, bytes);
}

// In a child process, as each program does at start: no core file may be
// written and the process is not dumpable.
TEST(ProcessTest, CoreDumpsAreForbidden) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool done = forbid_core_dumps();
    rlimit core{};
    const bool off = getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 &&
                     prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    _exit(done && off ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld", &kib) == 1) return kib;
  }
  return -1;
}

// In a child process set up as the programs are: memory freed in many small
// blocks stays with the heap until return_free_memory gives it back.
TEST(ProcessTest, FreedHeapMemoryIsKeptUntilGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
#endif
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tune_process_memory();
    std::vector<char*> blocks(16384);
    for (char*& block : blocks) {
      block = static_cast<char*>(std::malloc(4000));
      if (block == nullptr) _exit(2);
      std::memset(block, 1, 4000);
    }
    const long used = resident_kib();
    for (char* block : blocks) std::free(block);
    const long kept = resident_kib();
    return_free_memory();
    const long given_back = resident_kib();
    // 64 MB were freed: the heap keeps them, then nearly all of them go.
    _exit(kept > used - 16 * 1024 && given_back < kept - 48 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ml
