// The JSON shapes answered to callers: a record, a saved version, and what
// open_db reports. Key order is part of the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ml-desktop/commands/answer.h"
#include "storage/history_entry.h"
#include "storage/record.h"

namespace ml::desktop {

// {id, collection, created_at, updated_at, deleted, payload}; the payload is
// shown as text with ill-formed UTF-8 replaced, never refused.
Json record_dto(const Record& record);
// {version, created_at, original_collection, payload}
Json history_dto(const HistoryEntry& entry);
// {path, schema_version, pages}
Json db_info(const std::string& path, uint32_t schema_version, uint64_t pages);

// The compact JSON text of an array of record_dto values, written straight
// from the records: the same bytes as dumping the value tree, without one.
std::string record_list_text(const std::vector<Record>& records);
// The compact JSON text of a string value: the same bytes as dumping it with
// ill-formed UTF-8 replaced.
std::string json_string_text(std::string_view s);

}  // namespace ml::desktop
