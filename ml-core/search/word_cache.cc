// Open-addressing table from plain words to index entries, with the words
// copied into fixed-size chunks so that growing never moves (or leaks) them.
#include "search/word_cache.h"

#include <cstring>

#include "crypto/wipe.h"

namespace ml {
namespace {

// A power of two, so that hash & (capacity - 1) picks the slot.
constexpr size_t kInitialCapacity = 1024;  // a power of two
// A word that does not fit in what is left of the current chunk starts a new one; the tail left
// behind stays unused.
constexpr size_t kChunkBytes = 16 * 1024;  // far above the longest token

// Spreads the bits of `h`, so the low bits that pick a slot depend on all of it.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The length is mixed into the seed, and a trailing partial block is zero-padded, read 8 bytes at
// a time in native byte order.
uint64_t hash_word(std::string_view w) {
  const char* p = w.data();
  size_t n = w.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0xbf58476d1ce4e5b9ULL;
  }
  return mix(h);
}

}  // namespace

WordCache::WordCache()
    : table_(std::make_unique<Entry[]>(kInitialCapacity)), capacity_(kInitialCapacity) {}

// Both the entries, which hold hashes and pointers to words, and every chunk, which holds the
// words themselves, are wiped before they are freed.
WordCache::~WordCache() {
  secure_wipe(table_.get(), capacity_ * sizeof(Entry));
  for (auto& chunk : chunks_) secure_wipe(chunk.get(), kChunkBytes);
}

// Appends the word and returns where it now lives. Chunks are only added, and the vector moves
// only their pointers, so a returned pointer stays valid until the cache dies.
const char* WordCache::store(std::string_view word) {
  if (chunks_.empty() || chunk_used_ + word.size() > kChunkBytes) {
    chunks_.push_back(std::make_unique<char[]>(kChunkBytes));
    chunk_used_ = 0;
  }
  char* dst = chunks_.back().get() + chunk_used_;
  std::memcpy(dst, word.data(), word.size());
  chunk_used_ += word.size();
  return dst;
}

// Reinserts from the stored hashes, without hashing any word again; the entries keep pointing into
// the chunks, so no word moves. The old table is wiped before it is freed.
void WordCache::grow() {
  const size_t new_capacity = capacity_ * 2;
  auto bigger = std::make_unique<Entry[]>(new_capacity);
  for (size_t i = 0; i < capacity_; ++i) {
    const Entry& e = table_[i];
    if (e.bytes == nullptr) continue;
    size_t j = e.hash & (new_capacity - 1);
    while (bigger[j].bytes != nullptr) j = (j + 1) & (new_capacity - 1);
    bigger[j] = e;
  }
  secure_wipe(table_.get(), capacity_ * sizeof(Entry));
  table_ = std::move(bigger);
  capacity_ = new_capacity;
}

// Returns the value for `word`, inserting it with value 0 if new; growth may move the table, so
// the reference holds only until the next call. With capacity 1024, a call at used_ 511 tests 1024
// > 1024 and does not grow, while one at 512 tests 1026 and grows to 2048, even if the word is
// already present.
uint32_t& WordCache::slot(std::string_view word) {
  // Kept at most half full so probes stay short.
  if (2 * (used_ + 1) > capacity_) grow();
  const uint64_t h = hash_word(word);
  size_t i = h & (capacity_ - 1);
  while (true) {
    Entry& e = table_[i];
    if (e.bytes == nullptr) {
      e = Entry{h, store(word), static_cast<uint32_t>(word.size()), 0};
      ++used_;
      return e.value;
    }
    // Comparing the hash and length first skips the memcmp for most other words met on the probe.
    if (e.hash == h && e.len == word.size() && std::memcmp(e.bytes, word.data(), word.size()) == 0) {
      return e.value;
    }
    i = (i + 1) & (capacity_ - 1);
  }
}

}  // namespace ml
