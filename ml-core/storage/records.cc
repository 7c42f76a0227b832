// Record store operations of Database (placeholder until the record store lands).
#include "storage/database.h"

namespace ml {

EResult<Record> Database::get(uint64_t id) { return EngineError::record_not_found(id); }
EResult<uint64_t> Database::put(std::string_view, ByteView) { return EngineError::serialization("not implemented"); }
Status Database::update(uint64_t id, ByteView) { return EngineError::record_not_found(id); }
Status Database::delete_record(uint64_t id) { return EngineError::record_not_found(id); }
EResult<std::vector<uint64_t>> Database::list_collection(std::string_view) { return std::vector<uint64_t>{}; }
EResult<std::vector<Record>> Database::list_all() { return std::vector<Record>{}; }
EResult<uint64_t> Database::import_records(const std::vector<Record>&) { return EngineError::serialization("not implemented"); }
EResult<Bytes> Database::seal_record(const Record&) { return EngineError::serialization("not implemented"); }
EResult<Record> Database::open_record(uint64_t id, ByteView) { return EngineError::record_not_found(id); }
Status Database::append_history(const Record&) { return {}; }
EResult<std::vector<HistoryEntry>> Database::history(uint64_t) { return std::vector<HistoryEntry>{}; }
Status Database::restore(uint64_t id, uint32_t) { return EngineError::record_not_found(id); }
Status Database::rebuild_index() { return {}; }
std::vector<uint64_t> Database::query_ids(std::string_view) const { return {}; }
EResult<std::vector<Record>> Database::search(std::string_view) { return std::vector<Record>{}; }

}  // namespace ml
