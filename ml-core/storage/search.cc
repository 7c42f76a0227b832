// The database side of search: queries that read their hits back (the index
// and the catalog are rebuilt in rebuild.cc).
#include "storage/database.h"

#include <algorithm>
#include <iterator>

namespace ml {

std::vector<uint64_t> Database::query_ids(std::string_view query, std::optional<std::string_view> collection) const {
  await_index();
  return index_.query_ids(master_key_, query, collection ? &catalog_.members(*collection) : nullptr);
}

Status Database::visit_search(std::string_view query, const std::function<void(const Record&)>& visit,
                              std::optional<std::string_view> collection) {
  const std::vector<uint64_t> ids = query_ids(query, collection);
  if (ids.empty()) return {};
  ML_ASSIGN_OR_RETURN(uint64_t pages, page_count());
  // Hits that lie close together are read with one call: a run goes on while
  // the next hit is at most kGap pages on, so a common word's scattered hits do
  // not drag in the many pages between them.
  constexpr uint64_t kGap = 4;
  ScanBuffer buffer;
  Record scratch;
  auto run_last = ids.begin();
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    // What get does.
    const uint64_t id = *it;
    if (id == 0 || id >= meta_.next_record_id) continue;  // not found
    if (run_last < it) run_last = it;
    while (std::next(run_last) != ids.end() && *std::next(run_last) - *run_last <= kGap &&
           *std::next(run_last) < id + ScanBuffer::kMaxPages) {
      ++run_last;
    }
    EResult<const Record*> record = read_for_listing(ids.size(), buffer, scratch, id, *run_last, pages);
    if (record.ok() && (*record)->deleted) continue;
    if (!record.ok()) {
      if (record.error().is(ErrorKind::RecordNotFound)) continue;
      return std::move(record).error();
    }
    visit(**record);
  }
  return {};
}

EResult<std::vector<Record>> Database::search(std::string_view query, std::optional<std::string_view> collection) {
  std::vector<Record> hits;
  ML_TRY(visit_search(query, [&](const Record& r) { hits.push_back(r); }, collection));
  return hits;
}

}  // namespace ml
