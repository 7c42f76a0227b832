// Conversion of engine values to the JSON answered by commands.
#include "ml-desktop/dto.h"

#include "base/utf8.h"

namespace ml::desktop {

// Text fields pass through utf8_lossy, so stored bytes that are not UTF-8 still give a JSON
// string. Numbers and the deleted flag are copied unchanged.
Json record_dto(const Record& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["collection"] = utf8_lossy(as_bytes(r.collection));
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["deleted"] = r.deleted;
  j["payload"] = utf8_lossy(r.payload);
  return j;
}

// The same conversion for one history version, with its collection at that time.
Json history_dto(const HistoryEntry& e) {
  Json j = Json::object();
  j["version"] = e.version;
  j["created_at"] = e.created_at;
  j["original_collection"] = utf8_lossy(as_bytes(e.original_collection));
  j["payload"] = utf8_lossy(e.payload);
  return j;
}

// The path is made lossy too, since file names need not be UTF-8.
Json db_info(const std::string& path, uint32_t schema_version, uint64_t pages) {
  Json j = Json::object();
  j["path"] = utf8_lossy(as_bytes(path));
  j["schema_version"] = schema_version;
  j["pages"] = pages;
  return j;
}

}  // namespace ml::desktop
