// Overwriting secrets in memory that is about to be freed or reused.
#pragma once

#include <cstddef>
#include <cstring>

namespace ml {

// Zeroes `n` bytes at `p` in a way the optimizer must keep even when the
// memory is never read again: the empty asm statement claims to read the
// bytes, so the stores before it cannot be dropped as dead. Needs no crypto
// library, so every system and backend wipes the same way.
inline void secure_wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace ml
