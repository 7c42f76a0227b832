// Open options with the cheapest key-derivation costs the engine accepts, so
// that tests create databases in microseconds instead of a 64 MiB hash.
#pragma once

#include "storage/database.h"

namespace ml::testing {

inline OpenOptions cheap_kdf() {
  KdfParams params;
  params.memory_kib = 8;
  params.iterations = 1;
  params.parallelism = 1;
  OpenOptions options;
  options.new_database_kdf = params;
  return options;
}

}  // namespace ml::testing
