// The database side of search: rebuilding the index (and the catalog) from the
// stored records, and queries that read their hits back.
#include "storage/database.h"

namespace ml {

Status Database::rebuild_index() {
  Status status;
  Catalog catalog;
  {
    SearchIndex::Rebuild pass(index_, master_key_);
    status = for_each_live_record([&](Record&& r) {
      pass.add(r.id, r.payload);
      catalog.stored(r);
    });
  }
  if (!status.ok()) {
    index_.clear();
    return status;
  }
  catalog_ = std::move(catalog);
  return status;
}

std::vector<uint64_t> Database::query_ids(std::string_view query) const {
  return index_.query_ids(master_key_, query);
}

EResult<std::vector<Record>> Database::search(std::string_view query) {
  std::vector<Record> hits;
  for (uint64_t id : query_ids(query)) {
    EResult<Record> record = get(id);
    if (!record.ok()) {
      if (record.error().is(ErrorKind::RecordNotFound)) continue;
      return std::move(record).error();
    }
    hits.push_back(std::move(record).value());
  }
  return hits;
}

}  // namespace ml
