// The meta page (page 0): format and schema versions, the next record id and
// the key-derivation parameters. Exactly one version of each is accepted.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "crypto/kdf.h"
#include "storage/page.h"

namespace ml {

// The meta format version of a new database, and of every database that has
// never held a long record (long_record.h): byte for byte what it always was.
inline constexpr uint32_t META_FORMAT_VERSION = 1;
// The version of a database that holds, or has held, a long record: the
// commit of the first one writes it. A build that reads only version 1
// refuses such a database with its message for an unknown version, rather
// than misread its long records.
inline constexpr uint32_t LONG_RECORDS_FORMAT_VERSION = 2;
inline constexpr uint32_t SCHEMA_VERSION = 1;

struct DbMeta {
  uint64_t next_record_id = 1;
  uint32_t format_version = META_FORMAT_VERSION;
  uint32_t schema_version = SCHEMA_VERSION;
  KdfParams kdf;

  bool operator==(const DbMeta&) const = default;
};

// Page 0, kind Meta, lsn 0: ready to be written in a transaction.
Page encode_meta(const DbMeta& meta);
// Expects a page that already passed decode_page. MetaInvalid for a wrong kind,
// page id, magic or a format version other than the two above; SchemaMismatch for another schema version.
// The costs are not judged here; the key derivation refuses unusable ones.
EResult<DbMeta> decode_meta(const Page& page);

}  // namespace ml
