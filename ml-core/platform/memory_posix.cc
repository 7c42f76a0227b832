// POSIX (glibc, Linux) side of platform/memory.h.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace ml {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

}  // namespace

void tune_process_memory() {
#ifdef __GLIBC__
  // Blocks up to 32 MiB (glibc's largest threshold) come from the heap, not
  // from a mapping of their own that is unmapped at free and faulted in anew
  // the next time; a list answer or an export document is such a block.
  mallopt(M_MMAP_THRESHOLD, int(32 * kMiB));
  // Free memory at the top of the heap stays with the process: the next
  // answer of the same size reuses pages that are already there. The heap
  // never shrinks below the largest working set the session has needed.
  mallopt(M_TRIM_THRESHOLD, int(1024 * kMiB));
#ifdef MADV_HUGEPAGE
  // Make the heap grow now by a quarter GiB of address space (pages are only
  // taken as they are touched) and ask for huge pages over what it grew by:
  // later growth of the break lands in a mapping of its own, without the
  // advice, so the stretch is made large enough for a big session at once.
  // Only when the block really came from the program break (an allocator that
  // maps its memory elsewhere, as under a sanitizer, is left alone): then
  // [block, break) is heap and nothing else.
  mallopt(M_TOP_PAD, int(256 * kMiB));
  const uintptr_t brk_before = uintptr_t(sbrk(0));
  void* probe = malloc(4 * kMiB);
  const uintptr_t brk_after = uintptr_t(sbrk(0));
  const uintptr_t begin = uintptr_t(probe) & ~(uintptr_t(4096) - 1);
  if (probe != nullptr && brk_after > brk_before && begin + 4 * kMiB <= brk_after &&
      brk_after - begin <= 512 * kMiB)
    (void)madvise(reinterpret_cast<void*>(begin), brk_after - begin, MADV_HUGEPAGE);
  free(probe);
#endif
  // From here on, grow in steps of 64 MiB: fewer calls to the kernel.
  mallopt(M_TOP_PAD, int(64 * kMiB));
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

bool forbid_core_dumps() {
  const rlimit none{0, 0};
  const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
  const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

uint8_t* map_work_area(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages are off, the area works with small ones.
  (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_DONTDUMP
  // Even where core dumps are allowed (a program that did not forbid them),
  // the derivation's blocks stay out of the core file.
  (void)madvise(p, bytes, MADV_DONTDUMP);
#endif
  return static_cast<uint8_t*>(p);
}

void unmap_work_area(uint8_t* area, size_t bytes) {
  if (area != nullptr) (void)munmap(area, bytes);
}

}  // namespace ml
