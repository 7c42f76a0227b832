// The database-level export and import operations behind the export_json,
// import_json, export_encrypted and import_encrypted commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "storage/database.h"

namespace ml {

EResult<std::string> export_json(Database& db);
EResult<uint64_t> import_json(Database& db, std::string_view text);
EResult<std::string> export_encrypted(Database& db, ByteView passphrase);
EResult<uint64_t> import_encrypted(Database& db, ByteView passphrase, std::string_view text);

}  // namespace ml
