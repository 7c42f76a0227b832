// WordCache: for the length of one index rebuild, remembers which index entry
// (digest and posting list) each plain word already went to, so a word
// repeated across records is hashed with the index key once per pass instead
// of once per record.
//
// It holds plain words, so it must not outlive its pass: everything it stored
// (the words and the table that points at them) is wiped when it is destroyed,
// and old buffers are wiped before they are given back when it grows.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <memory>
#include <string_view>
#include <vector>

namespace ml {

class WordCache {
 public:
  // An entry of the index map: the word's digest and its posting list.
  using Term = std::pair<const std::array<uint8_t, 16>, std::vector<uint64_t>>;

  WordCache();
  ~WordCache();
  WordCache(const WordCache&) = delete;
  WordCache& operator=(const WordCache&) = delete;

  // The slot for `word`: null when the word is new to this pass, for the
  // caller to fill in.
  Term*& slot(std::string_view word);

  size_t size() const { return used_; }

 private:
  struct Entry {
    uint64_t hash;
    const char* bytes;  // null for a free entry
    size_t len;
    Term* term;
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
