// Versions: every replaced content of a record is kept as a "_versions" record
// whose payload is the entry text (see history_entry.h). The catalog knows
// which history records belong to which record, so listing reads only those;
// restoring is an update to an earlier content.
#include <algorithm>

#include "storage/database.h"
#include "storage/page.h"

namespace ml {

EResult<Database::Staged> Database::stage_history(const Record& current, uint64_t hid, uint32_t version,
                                                  const TakeId& take_id, const AvoidPages* avoid) {
  HistoryEntry entry{current.id, version, now_ms(env_), current.collection, {}};
  const int64_t t = now_ms(env_);
  Record record{hid, VERSIONS_COLLECTION, 1, t, t, false, {}};
  // The entry's text is Base64 of the content and a few members: a short
  // content's fits one page as any record does; a longer one is kept in
  // parts of the content itself, the very parts its note has, so that
  // keeping a version of a long note costs a head and not a copy.
  const size_t text_size = encode_history_entry(entry).size() + 4 * ((current.payload.size() + 2) / 3);
  if (45 + record.collection.size() + text_size + SEAL_OVERHEAD <= BODY_SIZE) {
    entry.payload = current.payload;
    std::string text = encode_history_entry(entry);
    record.payload.assign(text.begin(), text.end());
    return stage(std::move(record), take_id, avoid);
  }
  return stage_long(std::move(record), HEAD_LAYOUT_HISTORY, &entry, current.payload, take_id, avoid);
}

Status Database::append_history(const Record& current) {
  const uint32_t version = catalog_.next_version(current.id);
  ML_ASSIGN_OR_RETURN(const uint64_t hid, take_record_id());
  std::vector<Staged> staged;
  ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage_history(current, hid, version, from_counter()));
  ML_TRY(commit_staged(staged, &meta_));
  index_later(hid, staged.front().record.payload);  // as update indexes its entries
  return {};
}

EResult<std::vector<HistoryEntry>> Database::history(uint64_t id) {
  std::vector<HistoryEntry> entries;
  const std::vector<Catalog::Version>& versions = catalog_.versions(id);
  if (versions.empty()) return entries;
  ML_ASSIGN_OR_RETURN(uint64_t pages, page_count());
  entries.reserve(versions.size());
  for (const Catalog::Version& v : versions) {
    EResult<Record> record = read_stored_record(v.history_id, pages);
    if (!record.ok()) {
      if (record.error().is(ErrorKind::RecordNotFound)) continue;
      return std::move(record).error();
    }
    if (record->deleted || record->collection != VERSIONS_COLLECTION) continue;
    EResult<HistoryEntry> entry = decode_history_entry(record->payload);
    if (!entry.ok() || entry->record_id != id) continue;
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

Status Database::restore(uint64_t id, uint32_t version) {
  ML_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, history(id));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const HistoryEntry& e) { return e.version == version; });
  if (it == entries.end()) return EngineError::record_not_found(id);
  return update(id, it->payload);
}

}  // namespace ml
