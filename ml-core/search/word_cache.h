// WordCache: for the length of one index rebuild, remembers which term number
// each plain word was given, so a word repeated across records is hashed with
// the index key once per pass instead of once per record.
//
// It holds plain words, so it must not outlive its pass: everything it stored
// (the words and the table that points at them) is wiped when it is destroyed,
// and old buffers are wiped before they are given back when it grows.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ml {

class WordCache {
 public:
  WordCache();
  ~WordCache();
  WordCache(const WordCache&) = delete;
  WordCache& operator=(const WordCache&) = delete;

  // The slot for `word`: 0 when the word is new to this pass, for the caller
  // to fill in with a value of its own (not 0).
  uint32_t& slot(std::string_view word);

  size_t size() const { return used_; }

 private:
  struct Entry {
    uint64_t hash;
    const char* bytes;  // null for a free entry
    uint32_t len;  // tokens are short
    uint32_t value;
  };

  const char* store(std::string_view word);
  void grow();

  std::unique_ptr<Entry[]> table_;
  size_t capacity_ = 0;  // a power of two
  size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = 0;
};

}  // namespace ml
