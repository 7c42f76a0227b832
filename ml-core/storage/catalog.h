// Catalog: what the open database knows about its records without reading
// them, kept beside the search index and rebuilt with it at every opening.
//   - which collection every live record belongs to, so that a listing reads
//     only the records it returns;
//   - the history entries of every record (the version and the id of each
//     readable "_versions" record that names it), so that history and the next
//     version number need no scan.
// Every write path tells the catalog what it stored under an id; a tombstone
// or an undecodable entry text simply leaves the id out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/history_entry.h"
#include "storage/record.h"

namespace ml {

class Catalog {
 public:
  Catalog() = default;
  // Moves keep the map nodes the id index points into; copies would not.
  Catalog(Catalog&&) = default;
  Catalog& operator=(Catalog&&) = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  struct Version {
    uint32_t version;
    uint64_t history_id;  // the "_versions" record holding the entry
    bool operator==(const Version&) const = default;
  };

  // `record` is now what id `record.id` holds (a live record or a tombstone).
  // Id 0 is never read back, so it is never listed.
  void stored(const Record& record);
  // What stored() keeps of a record, taken out where the record is read (a
  // thread of the index rebuild), so that its payload need not be kept until
  // the catalog takes it in.
  struct Entry {
    uint64_t id = 0;
    bool deleted = false;
    std::string collection;
    std::optional<HistoryKey> history;  // a readable "_versions" entry's key
  };
  static Entry entry_of(const Record& record);
  void stored(const Entry& entry);
  void clear();

  bool is_live(uint64_t id) const { return member_of_.contains(id); }
  size_t live_count() const { return member_of_.size(); }
  // Live records of `collection`, ascending; empty when there are none.
  const std::set<uint64_t>& members(std::string_view collection) const;
  // Entries of `record_id` in history order: ascending version, equal versions
  // in ascending order of their history records.
  const std::vector<Version>& versions(uint64_t record_id) const;
  // One more than the highest version among the entries of `record_id`
  // (computed in 32 bits, as the entries store it), or 1 when it has none.
  uint32_t next_version(uint64_t record_id) const;

  bool operator==(const Catalog& other) const;

 private:
  void forget(uint64_t id);

  std::map<std::string, std::set<uint64_t>, std::less<>> members_;
  std::unordered_map<uint64_t, std::set<uint64_t>*> member_of_;  // live id -> its collection's set
  std::unordered_map<uint64_t, std::vector<Version>> versions_;
  std::unordered_map<uint64_t, uint64_t> owner_of_;  // history record id -> record id
};

}  // namespace ml
