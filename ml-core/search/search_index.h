// SearchIndex: the in-memory inverted index from keyed term digests to
// ascending posting lists of record ids. It never holds a word in readable
// form and is never stored; it is rebuilt at every opening.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "crypto/secret_key.h"

namespace ml {

using TermDigest = std::array<uint8_t, 16>;

inline constexpr size_t MAX_QUERY_RESULTS = 10000;

// First 16 bytes of HMAC-SHA-256(index_key, token).
TermDigest term_digest(const SecretKey& index_key, std::string_view token);

struct TermDigestHash {
  size_t operator()(const TermDigest& d) const noexcept;
};

// Two 8-byte compares instead of a call to memcmp: every index change and
// every query term compares digests in the map's buckets.
struct TermDigestEqual {
  bool operator()(const TermDigest& a, const TermDigest& b) const noexcept {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + 8, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
};

class SearchIndex {
 public:
  // Adds the tokens of `payload` for `id`; a payload that is not UTF-8 is skipped.
  // Derives the index key from `master` and wipes it afterwards.
  void index_record(const SecretKey& master, uint64_t id, ByteView payload);
  // Removes `id` from every posting list, dropping lists that become empty.
  // Only the lists named by the record's own digest list are visited.
  void unindex_record(uint64_t id);
  void clear() {
    map_.clear();
    terms_of_.clear();
  }

  // One rebuild pass: derives the index key once and keeps whatever per-pass
  // state makes adding many records fast; everything is wiped when it ends.
  // Records are expected once each, in ascending id order (any order works,
  // more slowly).
  //
  // A pass can be shared out among threads: each thread numbers the words it
  // meets in a Words of its own and adds records into Parts (a Part is one
  // run of records, used by one thread at a time); the Parts are then merged
  // on one thread in the order of their records. The index is the same as if
  // every record had been added in that order with add().
  class Rebuild {
   public:
    Rebuild(SearchIndex& index, const SecretKey& master);  // clears the index
    ~Rebuild();
    Rebuild(const Rebuild&) = delete;
    Rebuild& operator=(const Rebuild&) = delete;
    void add(uint64_t id, ByteView payload);
    // Builds the posting lists of everything added; the index holds nothing
    // of this pass before. Called by the destructor when not called before.
    void finish();
    // Ends the pass without building anything (a pass given up half way):
    // the index is left empty.
    void abandon();

    // The plain words one thread has met, each numbered once with its digest.
    // Wiped when destroyed; it must outlive the Parts filled with it until
    // they are merged.
    class Words;
    struct WordsDeleter {
      void operator()(Words* words) const;
    };
    using WordsPtr = std::unique_ptr<Words, WordsDeleter>;
    // One run of records: their ids and the numbers of their distinct words.
    struct Part {
      const Words* words = nullptr;
      std::vector<uint64_t> ids;          // the records that hold terms, in the order added
      std::vector<uint32_t> record_end;   // by record: where its terms end in `terms`
      std::vector<uint32_t> terms;        // word numbers of `words`, record after record
      // Set by seal(): the digests `words` numbered since its previous Part
      // was sealed, so that merge reads nothing of a Words another thread
      // may still be adding to.
      bool sealed = false;
      std::vector<TermDigest> new_digests;
    };
    // A Words for one thread, keyed like this pass. Thread-safe.
    WordsPtr words() const;
    // Adds a record to `part` with `words` (the Words `part` was first filled
    // with). Uses nothing of the pass itself: many threads may call it at
    // once with Words and Parts of their own.
    static void add(Words& words, Part& part, uint64_t id, ByteView payload);
    // Ends `part` on the thread that filled it: it takes along the words it
    // numbered first. The Parts of one Words are merged in the order sealed.
    static void seal(Words& words, Part& part);
    // Takes in the records of `part` after everything added or merged before.
    void merge(Part&& part);

   private:
    struct State;
    SearchIndex& index_;
    State* state_;
  };

  // Conjunctive query: ascending ids of records holding every token, at most
  // 10000. With `within`, only the ids it holds count, before that cap: a
  // search of one collection is not crowded out by the others' hits.
  std::vector<uint64_t> query_ids(const SecretKey& master, std::string_view query,
                                  const std::set<uint64_t>* within = nullptr) const;

  // Number of distinct term digests.
  uint64_t term_count() const { return map_.size(); }

  // Same digests with the same posting lists, and the same digest list per record.
  bool operator==(const SearchIndex& other) const;

 private:
  std::unordered_map<TermDigest, std::vector<uint64_t>, TermDigestHash, TermDigestEqual> map_;
  // Per record, the digests whose posting lists hold its id (fixed-size
  // digests, never words): removing a record visits only its own terms.
  std::unordered_map<uint64_t, std::vector<TermDigest>> terms_of_;
};

}  // namespace ml
