// Versions: every replaced content of a record is kept as a "_versions" record
// whose payload is the entry text (see history_entry.h); listing scans every
// record, restoring is an update to an earlier content.
#include <algorithm>

#include "storage/database.h"
#include "storage/page.h"

namespace ml {

Status Database::append_history(const Record& current) {
  ML_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, history(current.id));
  uint32_t version = 1;
  for (const HistoryEntry& e : entries) version = std::max<uint32_t>(version, e.version + 1);

  HistoryEntry entry{current.id, version, now_ms(env_), current.collection, current.payload};
  std::string text = encode_history_entry(entry);

  const uint64_t hid = meta_.next_record_id++;
  if (text.size() > MAX_PAYLOAD_LEN) return EngineError::record_too_large(text.size(), MAX_PAYLOAD_LEN);

  const int64_t t = now_ms(env_);
  Record record{hid, VERSIONS_COLLECTION, 1, t, t, false, Bytes(text.begin(), text.end())};
  ML_ASSIGN_OR_RETURN(Bytes sealed, seal_record(record));
  return write_record_page(hid, sealed, /*with_meta=*/true);
}

EResult<std::vector<HistoryEntry>> Database::history(uint64_t id) {
  std::vector<std::pair<HistoryEntry, uint64_t>> found;  // entry, id of its history record
  ML_TRY(for_each_live_record([&](Record&& r) {
    if (r.collection != VERSIONS_COLLECTION) return;
    EResult<HistoryEntry> entry = decode_history_entry(r.payload);
    if (!entry.ok() || entry->record_id != id) return;  // damaged entries are invisible
    found.emplace_back(std::move(entry).value(), r.id);
  }));
  // Records are visited in ascending id order, so a stable sort keeps equal
  // versions in the order of their history records.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first.version < b.first.version; });
  std::vector<HistoryEntry> entries;
  entries.reserve(found.size());
  for (auto& f : found) entries.push_back(std::move(f.first));
  return entries;
}

Status Database::restore(uint64_t id, uint32_t version) {
  ML_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, history(id));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const HistoryEntry& e) { return e.version == version; });
  if (it == entries.end()) return EngineError::record_not_found(id);
  return update(id, it->payload);
}

}  // namespace ml
