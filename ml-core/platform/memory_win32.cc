// Windows side of platform/memory.h.
#include <windows.h>

#include "platform/memory.h"

namespace ml {

// Nothing to set: the glibc heap settings have no counterpart in the Windows
// heap, which keeps freed blocks for reuse by itself, and huge pages need a
// privilege (SeLockMemoryPrivilege) an ordinary user does not hold.
void tune_process_memory() {}

// The Windows heap gives large freed blocks back by itself.
void return_free_memory() {}

// Windows writes no core files of its own accord: a crash report or a dump
// needs a debugger or the error-reporting service, which the program's own
// settings do not govern. Nothing to switch off here.
bool forbid_core_dumps() { return true; }

// VirtualAlloc hands out zero-filled pages apart from the heap.
uint8_t* map_work_area(size_t bytes) {
  if (bytes == 0) return nullptr;
  return static_cast<uint8_t*>(::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void unmap_work_area(uint8_t* area, size_t) {
  if (area != nullptr) (void)::VirtualFree(area, 0, MEM_RELEASE);
}

}  // namespace ml
