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
// What the page lists of a note: {id, title, created_at, updated_at, size},
// the title as the list shows it (note_title), the size in payload bytes.
Json summary_dto(const Record& record);
// What the page lists of a saved version: {version, created_at,
// original_collection, size, preview}, the preview the first
// kPreviewChars code points of the text (read as history_dto reads it).
inline constexpr size_t kPreviewChars = 200;
Json history_summary_dto(const HistoryEntry& entry);
// The first `chars` code points of `payload` read lossily as UTF-8, never
// more of it decoded than they need.
std::string lossy_prefix(ByteView payload, size_t chars);
// {path, schema_version, pages}
Json db_info(const std::string& path, uint32_t schema_version, uint64_t pages);

// The compact JSON text of an array of record_dto values, written straight
// from the records: the same bytes as dumping the value tree, without one.
std::string record_list_text(const std::vector<Record>& records);
// The same text written one record at a time, for records handed over one by
// one (a listing visited in the database's decoded records). Written in blocks
// joined once at the end: a text grown by doubling copies megabytes at a time.
class RecordListWriter {
 public:
  // `expected_bytes`: room to reserve for the text, when the caller knows it.
  explicit RecordListWriter(size_t expected_bytes = 0);
  void add(const Record& record);
  std::string finish() &&;

 private:
  std::vector<std::string> blocks_;  // full blocks, in order
  std::string out_;
  size_t expected_bytes_;
  bool first_ = true;
};
// The compact JSON text of an array of summary_dto values, the same bytes as
// dumping the value tree, written one record at a time.
class SummaryListWriter {
 public:
  void add(const Record& record);
  // With its title already made (TitleCache).
  void add(const Record& record, std::string_view title);
  std::string finish() &&;

 private:
  std::string out_ = "[";
};
// The compact JSON text of an array of history_dto values, the same bytes as
// dumping the value tree.
std::string history_list_text(const std::vector<HistoryEntry>& entries);
// The compact JSON text of a string value: the same bytes as dumping it with
// ill-formed UTF-8 replaced.
std::string json_string_text(std::string_view s);

}  // namespace ml::desktop
