// PartMap: where the parts of long records are, kept beside the catalog and
// rebuilt with it at every opening from the heads of the records read.
//   - by part id, a page that holds that part, so that a save names a part
//     already stored instead of writing it again;
//   - by head, the pages each long record occupies besides its own, so that
//     an import about to write over one of them knows whose it is.
// A part page is written once and never changes, so a page once known to hold
// a part keeps holding it, until an import writes a record of its own id there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "storage/long_record.h"

namespace ml {

class PartMap {
 public:
  // `head` is now what record `head_id` holds (a long record, live or not).
  void stored(uint64_t head_id, const LongHead& head) {
    pages_of_head_[head_id] = pages_of(head);
    for (const PartRef& p : head.parts) by_id_.insert_or_assign(p.id, p.page);
  }
  // Record `head_id` now holds a record of one page (or nothing).
  void stored_short(uint64_t head_id) { pages_of_head_.erase(head_id); }
  // Pages written over with something else: the parts there are gone.
  void overwritten(const std::set<uint64_t>& pages) {
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      it = pages.contains(it->second) ? by_id_.erase(it) : std::next(it);
    }
  }
  std::optional<uint64_t> find(const PartId& id) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }
  // The long records that occupy any of `pages`, ascending.
  std::vector<uint64_t> heads_using(const std::set<uint64_t>& pages) const {
    std::vector<uint64_t> heads;
    for (const auto& [head, used] : pages_of_head_) {
      for (uint64_t p : used) {
        if (pages.contains(p)) {
          heads.push_back(head);
          break;
        }
      }
    }
    std::sort(heads.begin(), heads.end());
    return heads;
  }
  // Those of `pages` that some long record occupies besides its own.
  std::set<uint64_t> occupied_among(const std::vector<uint64_t>& pages) const {
    std::set<uint64_t> all;
    for (const auto& [head, used] : pages_of_head_) all.insert(used.begin(), used.end());
    std::set<uint64_t> found;
    for (uint64_t p : pages) {
      if (all.contains(p)) found.insert(p);
    }
    return found;
  }
  size_t head_count() const { return pages_of_head_.size(); }
  void clear() {
    by_id_.clear();
    pages_of_head_.clear();
  }

 private:
  std::unordered_map<PartId, uint64_t, PartIdHash> by_id_;
  std::unordered_map<uint64_t, std::vector<uint64_t>> pages_of_head_;  // sorted
};

}  // namespace ml
