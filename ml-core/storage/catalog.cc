/*
 * Keeps, for every live id, the collection set it sits in and, for every readable history record,
 * the list of versions of the record it names. stored() first forgets whatever the id held and
 * then files the new entry. member_of_ points into the sets of members_, and owner_of_ names the
 * list a history id sits in, so forget() undoes an entry without searching. Version lists stay
 * sorted by history_order through sorted insertion. An emptied list is dropped, but an emptied
 * collection set stays.
 */
#include "storage/catalog.h"

#include <algorithm>

#include "storage/history_entry.h"

namespace ml {
namespace {

// Returned by reference for unknown keys, so the const lookups never insert into the maps.
const std::set<uint64_t> kNoMembers;
const std::vector<Catalog::Version> kNoVersions;

bool history_order(const Catalog::Version& a, const Catalog::Version& b) {
  return a.version != b.version ? a.version < b.version : a.history_id < b.history_id;
}

}  // namespace

void Catalog::forget(uint64_t id) {
  if (auto it = member_of_.find(id); it != member_of_.end()) {
    it->second->erase(id);
    member_of_.erase(it);
  }
  if (auto it = owner_of_.find(id); it != owner_of_.end()) {
    auto list = versions_.find(it->second);
    // An emptied list is erased, so versions() then returns kNoVersions.
    std::erase_if(list->second, [id](const Version& v) { return v.history_id == id; });
    if (list->second.empty()) versions_.erase(list);
    owner_of_.erase(it);
  }
}

Catalog::Entry Catalog::entry_of(const Record& record) {
  Entry entry{record.id, record.deleted, record.collection, std::nullopt};
  if (!record.deleted && record.collection == VERSIONS_COLLECTION) entry.history = history_entry_key(record.payload);
  return entry;
}

void Catalog::stored(const Record& record) { stored(entry_of(record)); }

void Catalog::stored(const Entry& entry) {
  forget(entry.id);
  // Forgetting first makes a rewrite of an id replace its old entry; a tombstone or id 0 then
  // stays out of every index.
  if (entry.deleted || entry.id == 0) return;
  auto members = members_.find(entry.collection);
  if (members == members_.end()) members = members_.emplace(entry.collection, std::set<uint64_t>{}).first;
  members->second.insert(members->second.end(), entry.id);  // a new record's id is the largest: no search
  member_of_[entry.id] = &members->second;  // map nodes never move

  if (entry.collection != VERSIONS_COLLECTION) return;
  if (!entry.history) return;  // an entry that does not decode is invisible
  const HistoryKey& key = *entry.history;
  std::vector<Version>& list = versions_[key.record_id];
  const Version v{key.version, entry.id};
  // upper_bound keeps the list in history_order: with {(2,5),(3,4)}, the entry (2,7) goes between
  // them.
  list.insert(std::upper_bound(list.begin(), list.end(), v, history_order), v);
  owner_of_[entry.id] = key.record_id;
}

void Catalog::clear() {
  members_.clear();
  member_of_.clear();
  versions_.clear();
  owner_of_.clear();
}

const std::set<uint64_t>& Catalog::members(std::string_view collection) const {
  auto it = members_.find(collection);
  return it == members_.end() ? kNoMembers : it->second;
}

const std::vector<Catalog::Version>& Catalog::versions(uint64_t record_id) const {
  auto it = versions_.find(record_id);
  return it == versions_.end() ? kNoVersions : it->second;
}

uint32_t Catalog::next_version(uint64_t record_id) const {
  uint32_t version = 1;
  // Entries at versions 1 and 3 give 4; no entries give 1.
  for (const Version& v : versions(record_id)) version = std::max<uint32_t>(version, v.version + 1);
  return version;
}

bool Catalog::operator==(const Catalog& other) const {
  auto live = [](const Catalog& c) {
    std::map<std::string, std::set<uint64_t>> out;
    for (const auto& [name, ids] : c.members_)
      if (!ids.empty()) out.emplace(name, ids);
    return out;
  };
  // Empty sets that forget() leaves in members_ are filtered out. member_of_ is not compared
  // because it holds addresses that differ from catalog to catalog.
  return live(*this) == live(other) && versions_ == other.versions_ && owner_of_ == other.owner_of_;
}

}  // namespace ml
