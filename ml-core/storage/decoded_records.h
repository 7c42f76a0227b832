// DecodedRecords: the records of the open database that a listing or a search
// has read from their pages and opened, by id. A listing or a search asked
// again (the window refreshes its whole list after every save) finds them here
// instead of reading and opening every page once more. Only what such a read
// returned is kept, tombstones included; an id that holds no record or fails
// to open is never kept, so it fails again as it would from the file. The
// index rebuild of an opening keeps every record it opened the same way, so
// the first listing after an unlock, and an export while every live record
// is kept, read no page. Single reads (get, history) read the pages as before.
//
// The database drops an id here whenever a commit stores something under it,
// so what is kept is always what a read from the file would give. The records
// hold plaintext: each is wiped when it is dropped or replaced, and all of
// them when the database closes.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "crypto/wipe.h"
#include "storage/record.h"

namespace ml {

class DecodedRecords {
 public:
  DecodedRecords() = default;
  ~DecodedRecords() { clear(); }
  DecodedRecords(const DecodedRecords&) = delete;
  DecodedRecords& operator=(const DecodedRecords&) = delete;

  // The record kept for `id`, or null. Valid until the next change here.
  const Record* find(uint64_t id) const {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
  }
  // Keeps `record` under its id, replacing (and wiping) what was kept there.
  const Record& keep(Record record) {
    auto [it, fresh] = records_.try_emplace(record.id);
    if (!fresh) wipe(it->second);
    it->second = std::move(record);
    return it->second;
  }
  void forget(uint64_t id) {
    auto it = records_.find(id);
    if (it == records_.end()) return;
    wipe(it->second);
    records_.erase(it);
  }
  void clear() {
    for (auto& [id, record] : records_) wipe(record);
    records_.clear();
  }
  size_t size() const { return records_.size(); }
  // Every record kept, in no particular order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [id, record] : records_) visit(record);
  }
  void swap(DecodedRecords& other) noexcept { records_.swap(other.records_); }

 private:
  static void wipe(Record& r) {
    secure_wipe(r.payload.data(), r.payload.size());
    secure_wipe(r.collection.data(), r.collection.size());
  }

  std::unordered_map<uint64_t, Record> records_;
};

}  // namespace ml
