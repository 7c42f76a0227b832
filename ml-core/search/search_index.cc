// SearchIndex: keeping posting lists sorted under insertion and removal,
// rebuilding from every record, and conjunctive queries by sorted-list merge.
#include "search/search_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "base/utf8.h"
#include "crypto/kdf.h"
#include "search/term_hasher.h"
#include "search/tokenizer.h"
#include "search/word_cache.h"

namespace ml {
namespace {

using PostingList = std::vector<uint64_t>;

// Ids usually arrive in ascending order (new records, rebuilds), and a rebuild
// meets a record's repeated words right after its first one, so the end of the
// list is checked before searching.
// Returns whether the id was new to the list.
bool insert_id(PostingList& list, uint64_t id) {
  if (list.empty() || list.back() < id) {
    list.push_back(id);
    return true;
  }
  if (list.back() == id) return false;
  const auto it = std::lower_bound(list.begin(), list.end(), id);
  if (*it == id) return false;
  list.insert(it, id);
  return true;
}

// Advances `first` to the first element >= `id`, galloping ahead before the
// binary search: when one list is far shorter than the other, each of its ids
// costs a logarithm of the gap instead of a walk over it.
PostingList::const_iterator skip_to(PostingList::const_iterator first,
                                    PostingList::const_iterator last, uint64_t id) {
  size_t step = 1;
  auto lo = first;
  while (last - lo > static_cast<ptrdiff_t>(step) && lo[step] < id) {
    lo += step;
    step *= 2;
  }
  const auto hi = (last - lo > static_cast<ptrdiff_t>(step)) ? lo + step + 1 : last;
  return std::lower_bound(lo, hi, id);
}

// Keeps, in place, the ids of `result` that are also in `other`. Both ascend.
void intersect_into(PostingList& result, const PostingList& other) {
  size_t kept = 0;
  auto it = other.begin();
  const auto end = other.end();
  // The running result is never longer than `other`; when it is much shorter,
  // skipping through `other` beats stepping through it one id at a time.
  const bool gallop = other.size() / 16 > result.size();
  for (size_t r = 0; r < result.size() && it != end; ++r) {
    const uint64_t id = result[r];
    if (gallop) {
      it = skip_to(it, end, id);
    } else {
      while (it != end && *it < id) ++it;
    }
    if (it != end && *it == id) {
      result[kept++] = id;
      ++it;
    }
  }
  result.resize(kept);
}

}  // namespace

TermDigest term_digest(const SecretKey& index_key, std::string_view token) {
  return TermHasher(index_key).digest(token);
}

size_t TermDigestHash::operator()(const TermDigest& d) const noexcept {
  // Digests are keyed HMAC output, already uniform: any 8 bytes will do.
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

void SearchIndex::index_record(const SecretKey& master, uint64_t id, ByteView payload) {
  if (!is_valid_utf8(payload)) return;
  const TokenList tokens(as_chars(payload));
  if (tokens.empty()) return;
  const SecretKey key = index_key(master);
  const TermHasher hasher(key);
  std::vector<TermDigest>* mine = nullptr;
  for (std::string_view token : tokens.tokens()) {
    const TermDigest d = hasher.digest(token);
    if (!insert_id(map_[d], id)) continue;
    if (mine == nullptr) mine = &terms_of_[id];
    mine->push_back(d);
  }
}

void SearchIndex::unindex_record(uint64_t id) {
  auto own = terms_of_.find(id);
  if (own == terms_of_.end()) return;  // in no posting list
  for (const TermDigest& d : own->second) {
    auto it = map_.find(d);
    if (it == map_.end()) continue;
    PostingList& list = it->second;
    const auto pos = std::lower_bound(list.begin(), list.end(), id);
    if (pos != list.end() && *pos == id) list.erase(pos);
    if (list.empty()) map_.erase(it);
  }
  terms_of_.erase(own);
}

bool SearchIndex::operator==(const SearchIndex& other) const {
  if (map_ != other.map_ || terms_of_.size() != other.terms_of_.size()) return false;
  for (const auto& [id, terms] : terms_of_) {
    auto it = other.terms_of_.find(id);
    if (it == other.terms_of_.end()) return false;
    std::vector<TermDigest> a = terms, b = it->second;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return false;
  }
  return true;
}

// The words of one thread. Words are numbered as they are first met (the
// cache from plain words to numbers and the prepared keyed hash are wiped when
// it dies, so neither the key nor any word outlives the pass), and each record
// adds the numbers of its distinct words to its Part's flat list.
class SearchIndex::Rebuild::Words {
 public:
  Words(const SecretKey& index_key, uint32_t serial) : hasher(index_key), serial(serial) {}
  TermHasher hasher;
  const uint32_t serial;              // tells the Words of one pass apart in merge
  WordCache cache;                    // word -> number + 1
  std::vector<TermDigest> digests;    // by number
  std::vector<uint32_t> last_record;  // by number: the last record (counted from 1) holding it
  uint32_t records = 0;               // records added with these words
  size_t sealed = 0;                  // digests handed on by seal() so far
};

// The pass: the merged records with their words numbered once for the whole
// pass. The posting lists are built at the end, each allocated once at its
// exact size: appending to tens of thousands of growing lists as the records
// come costs a cache miss and now and then a reallocation per word.
struct SearchIndex::Rebuild::State {
  explicit State(SecretKey k) : key(std::move(k)), own(key, 0) {}
  SecretKey key;                       // the index key, for the Words of other threads
  std::atomic<uint32_t> next_serial{1};
  Words own;                           // what add() uses
  Part own_part;                       // added, not merged yet
  std::unordered_map<TermDigest, uint32_t, TermDigestHash, TermDigestEqual> number_of;  // digest -> number
  std::unordered_map<uint32_t, std::vector<uint32_t>> numbers_of;  // by Words serial: its number -> ours
  std::vector<TermDigest> digests;     // by number
  std::vector<uint64_t> ids;           // the records that hold terms, in the order merged
  std::vector<uint32_t> record_end;    // by record: where its terms end in `terms`
  std::vector<uint32_t> terms;         // term numbers, record after record
  bool ascending = true;               // ids strictly ascending (as every scan gives them)
  bool finished = false;
};

namespace {

// Records added by add() are merged in runs of this many: the translation to
// the pass's numbers then costs one pass over a run that is still in cache.
constexpr size_t kOwnRun = 1024;

// From this many records on, finish() builds the index's two maps on two
// threads: below it, starting a thread costs about what it saves.
constexpr size_t kRecordsForTwoThreads = 4096;

}  // namespace

SearchIndex::Rebuild::Rebuild(SearchIndex& index, const SecretKey& master)
    : index_(index), state_(nullptr) {
  index_.clear();
  state_ = new State(index_key(master));
  state_->own_part.words = &state_->own;
}

SearchIndex::Rebuild::~Rebuild() {
  if (!state_->finished) finish();
  delete state_;
}

SearchIndex::Rebuild::WordsPtr SearchIndex::Rebuild::words() const {
  return WordsPtr(new Words(state_->key, state_->next_serial.fetch_add(1)));
}

void SearchIndex::Rebuild::WordsDeleter::operator()(Words* words) const { delete words; }

void SearchIndex::Rebuild::add(Words& words, Part& part, uint64_t id, ByteView payload) {
  if (!is_valid_utf8(payload)) return;
  struct Adder final : TokenSink {
    Words& w;
    Part& part;
    uint32_t record;  // counted from 1
    Adder(Words& words, Part& p, uint32_t r) : w(words), part(p), record(r) {}
    void token(std::string_view word) override {
      uint32_t& slot = w.cache.slot(word);
      if (slot == 0) {
        w.digests.push_back(w.hasher.digest(word));
        w.last_record.push_back(0);
        slot = static_cast<uint32_t>(w.digests.size());
      }
      const uint32_t term = slot - 1;
      if (w.last_record[term] == record) return;  // repeated in this record
      w.last_record[term] = record;
      part.terms.push_back(term);
    }
  };
  if (part.words == nullptr) part.words = &words;
  const size_t before = part.terms.size();
  Adder adder(words, part, ++words.records);
  scan_tokens(as_chars(payload), adder);
  if (part.terms.size() == before) return;
  part.ids.push_back(id);
  part.record_end.push_back(static_cast<uint32_t>(part.terms.size()));
}

void SearchIndex::Rebuild::seal(Words& words, Part& part) {
  part.new_digests.assign(words.digests.begin() + std::ptrdiff_t(words.sealed), words.digests.end());
  words.sealed = words.digests.size();
  part.sealed = true;
  if (part.words == nullptr) part.words = &words;
}

void SearchIndex::Rebuild::add(uint64_t id, ByteView payload) {
  State& s = *state_;
  add(s.own, s.own_part, id, payload);
  if (s.own_part.ids.size() >= kOwnRun) {
    Part run = std::move(s.own_part);
    s.own_part = Part{&s.own, {}, {}, {}, false, {}};
    merge(std::move(run));
  }
}

void SearchIndex::Rebuild::merge(Part&& part) {
  State& s = *state_;
  if (&part != &s.own_part && !s.own_part.ids.empty()) {
    // What add() took in came first.
    Part run = std::move(s.own_part);
    s.own_part = Part{&s.own, {}, {}, {}, false, {}};
    merge(std::move(run));
  }
  if (part.words == nullptr) return;
  const Words& w = *part.words;
  std::vector<uint32_t>& ours = s.numbers_of[w.serial];
  auto number = [&](const TermDigest& d) {
    const auto [it, fresh] = s.number_of.try_emplace(d, static_cast<uint32_t>(s.digests.size()));
    if (fresh) s.digests.push_back(d);
    ours.push_back(it->second);
  };
  if (part.sealed) {
    // A Words of another thread: only what the Part carries is read.
    for (const TermDigest& d : part.new_digests) number(d);
  } else {
    while (ours.size() < w.digests.size()) number(w.digests[ours.size()]);
  }
  if (part.ids.empty()) {
    part = Part{};
    return;
  }
  const auto base = static_cast<uint32_t>(s.terms.size());
  for (uint32_t term : part.terms) s.terms.push_back(ours[term]);
  for (uint32_t end : part.record_end) s.record_end.push_back(base + end);
  for (uint64_t id : part.ids) {
    if (!s.ids.empty() && s.ids.back() >= id) s.ascending = false;
    s.ids.push_back(id);
  }
  part = Part{};
}

void SearchIndex::Rebuild::abandon() {
  state_->finished = true;
  index_.clear();
}

void SearchIndex::Rebuild::finish() {
  State& s = *state_;
  if (s.finished) return;
  if (!s.own_part.ids.empty()) {
    Part run = std::move(s.own_part);
    s.own_part = Part{&s.own, {}, {}, {}, false, {}};
    merge(std::move(run));
  }
  s.finished = true;
  std::vector<uint32_t> count(s.digests.size());
  for (uint32_t term : s.terms) ++count[term];
  std::vector<PostingList*> lists(s.digests.size());
  index_.map_.reserve(s.digests.size());
  for (size_t term = 0; term < s.digests.size(); ++term) {
    PostingList& list = index_.map_.try_emplace(s.digests[term]).first->second;
    list.reserve(list.size() + count[term]);
    lists[term] = &list;
  }
  // Each record's own digest list and the posting lists are built from the
  // same flat list into maps of their own: for a large pass the first is
  // built on a second thread while this one fills the posting lists.
  auto build_own_lists = [&] {
    index_.terms_of_.reserve(s.ids.size());
    size_t begin = 0;
    for (size_t r = 0; r < s.ids.size(); ++r) {
      const size_t end = s.record_end[r];
      std::vector<TermDigest> own;
      own.reserve(end - begin);
      for (size_t k = begin; k < end; ++k) own.push_back(s.digests[s.terms[k]]);
      index_.terms_of_.emplace(s.ids[r], std::move(own));
      begin = end;
    }
  };
  {
    std::optional<std::jthread> helper;
    if (s.ids.size() >= kRecordsForTwoThreads) {
      helper.emplace(build_own_lists);
    } else {
      build_own_lists();
    }
    size_t begin = 0;
    for (size_t r = 0; r < s.ids.size(); ++r) {
      const uint64_t id = s.ids[r];
      const size_t end = s.record_end[r];
      for (size_t k = begin; k < end; ++k) lists[s.terms[k]]->push_back(id);
      begin = end;
    }
  }  // the helper is joined here
  if (!s.ascending) {
    // Records given out of order (or twice): the lists as insert_id keeps them.
    for (PostingList* list : lists) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
  }
}

std::vector<uint64_t> SearchIndex::query_ids(const SecretKey& master, std::string_view query,
                                             const std::set<uint64_t>* within) const {
  const TokenList tokens(query);
  if (tokens.empty() || map_.empty()) return {};

  std::vector<const PostingList*> lists;
  lists.reserve(tokens.tokens().size());
  {
    const SecretKey key = index_key(master);
    const TermHasher hasher(key);
    for (std::string_view token : tokens.tokens()) {
      const auto it = map_.find(hasher.digest(token));
      if (it == map_.end()) return {};
      lists.push_back(&it->second);
    }
  }
  std::stable_sort(lists.begin(), lists.end(),
                   [](const PostingList* a, const PostingList* b) { return a->size() < b->size(); });

  // The first hits that `within` holds (all of them without it).
  auto capped = [&](const PostingList& hits) {
    PostingList result;
    if (within == nullptr) return PostingList(hits.begin(), hits.begin() + std::min(hits.size(), MAX_QUERY_RESULTS));
    for (auto it = hits.begin(); it != hits.end() && result.size() < MAX_QUERY_RESULTS; ++it) {
      if (within->contains(*it)) result.push_back(*it);
    }
    return result;
  };
  if (lists.size() == 1) return capped(*lists.front());
  PostingList result = *lists.front();
  for (size_t i = 1; i < lists.size(); ++i) {
    intersect_into(result, *lists[i]);
    if (result.empty()) return {};
  }
  return capped(result);
}

}  // namespace ml
