// SearchIndex: keeping posting lists sorted under insertion and removal,
// rebuilding from every record, and conjunctive queries by sorted-list merge.
#include "search/search_index.h"

#include <algorithm>
#include <cstring>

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

// The per-pass state: the prepared keyed hash and the cache from plain words
// to their posting lists. Both are wiped when the pass ends (their destructors
// cleanse their memory), so neither the key nor any word outlives the pass.
struct SearchIndex::Rebuild::State {
  explicit State(const SecretKey& index_key) : hasher(index_key) {}
  TermHasher hasher;
  WordCache words;
  std::vector<TermDigest> record_terms;  // the record being added; reused
};

SearchIndex::Rebuild::Rebuild(SearchIndex& index, const SecretKey& master)
    : index_(index), state_(nullptr) {
  index_.clear();
  const SecretKey key = index_key(master);
  state_ = new State(key);
}

SearchIndex::Rebuild::~Rebuild() { delete state_; }

void SearchIndex::Rebuild::add(uint64_t id, ByteView payload) {
  if (!is_valid_utf8(payload)) return;
  struct Adder final : TokenSink {
    SearchIndex& index;
    State& state;
    uint64_t id;
    Adder(SearchIndex& i, State& s, uint64_t record) : index(i), state(s), id(record) {}
    void token(std::string_view word) override {
      WordCache::Term*& term = state.words.slot(word);
      // Map entries never move while the map lives, and nothing is erased
      // during a pass, so the cached pointer stays good.
      if (term == nullptr) term = &*index.map_.try_emplace(state.hasher.digest(word)).first;
      if (insert_id(term->second, id)) state.record_terms.push_back(term->first);
    }
  } adder(index_, *state_, id);
  state_->record_terms.clear();
  scan_tokens(as_chars(payload), adder);
  // One allocation of the exact size per record.
  if (!state_->record_terms.empty()) index_.terms_of_.emplace(id, state_->record_terms);
}

std::vector<uint64_t> SearchIndex::query_ids(const SecretKey& master, std::string_view query) const {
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

  if (lists.size() == 1) {
    const PostingList& only = *lists.front();
    return PostingList(only.begin(), only.begin() + std::min(only.size(), MAX_QUERY_RESULTS));
  }
  PostingList result = *lists.front();
  for (size_t i = 1; i < lists.size(); ++i) {
    intersect_into(result, *lists[i]);
    if (result.empty()) return {};
  }
  if (result.size() > MAX_QUERY_RESULTS) result.resize(MAX_QUERY_RESULTS);
  return result;
}

}  // namespace ml
