// How the process asks the operating system for memory. Where touching a fresh
// page is dear (a first touch of a page traps to the kernel, and under some
// virtual machines every such trap costs tens of microseconds), a note store
// that builds megabyte answers and key-derivation areas of 64 MiB pays more for
// the faults than for the work. Two remedies, both behind this seam:
//  - the heap keeps what it has been given instead of handing freed memory back
//    and faulting it in again at the next large answer;
//  - a large, short-lived working area is mapped apart from the heap and backed
//    by huge pages where the system offers them: a few faults instead of one per
//    4 KiB page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ml {

// Once, at the start of main, before any thread is started. Never fails: each
// setting the system refuses is simply left at its default.
void tune_process_memory();

// First thing in main: the process's memory (notes in plain text, keys) never
// goes to a core file. The core size limit is set to zero, for this process
// and what it starts, and the process is made not dumpable, which also keeps
// other processes of the same user from attaching to it or reading its memory
// (a program started later is dumpable again unless it does the same). False
// when the system refused either setting; the program runs on all the same.
bool forbid_core_dumps();

// Gives the heap's free memory back to the system. The heap set up by
// tune_process_memory keeps what is freed, for the next large answer; after a
// large working set that will not come again soon (the index rebuild of an
// opening, whose scratch memory is several times the index at 100,000 notes)
// that would leave the process at its peak for the rest of the session.
// Thread-safe; costs a walk over the heap's free blocks.
void return_free_memory();

// A zero-filled working area of `bytes`, or null when none can be had. Its
// pages may be huge; it is never part of the heap, and it is left out of core
// dumps where the system allows (it holds the key derivation's state).
// Thread-safe.
uint8_t* map_work_area(size_t bytes);
// Returns an area from map_work_area with the same size. The caller wipes
// what must not outlive it first. Thread-safe.
void unmap_work_area(uint8_t* area, size_t bytes);

}  // namespace ml
