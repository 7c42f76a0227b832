// The database-level export and import operations behind the export_json,
// import_json, export_encrypted and import_encrypted commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "storage/database.h"

namespace ml {

EResult<std::string> export_json(Database& db);
// The same document as one JSON string literal, quotes included: the
// export_json command's answer, written without the document in between.
EResult<std::string> export_json_string_literal(Database& db);
// The byte length of the document export_json would write now, counted
// without writing it.
EResult<uint64_t> export_json_size(Database& db);
EResult<uint64_t> import_json(Database& db, std::string_view text);
EResult<std::string> export_encrypted(Database& db, ByteView passphrase);
EResult<uint64_t> import_encrypted(Database& db, ByteView passphrase, std::string_view text);

// Each import is a reading step that touches no database (an export
// document's records: read_export_document; a backup text's records here:
// opened with the passphrase, then read), followed by Database::import_records.
// Callers that must know whether a fault happened before anything was written
// run the two steps themselves.
EResult<std::vector<Record>> read_backup_records(ByteView passphrase, std::string_view text);

}  // namespace ml
