// Meta body layout (little-endian):
//   0 magic "MLMT" | 4 format_version | 8 schema_version | 12 next_record_id
//   20 salt[32] | 52 memory_kib | 56 iterations | 60 parallelism | 64.. zero
#include "storage/schema.h"

#include <cstring>
#include <string>

namespace ml {
namespace {

// The first four body bytes; decode_meta compares all four before it reads any other field, so a
// zeroed or foreign page is refused as bad magic.
constexpr uint8_t kMetaMagic[4] = {'M', 'L', 'M', 'T'};

// Renders exactly four bytes as decimal values, e.g. an all-zero body gives "[0, 0, 0, 0]"; the
// caller must have four readable bytes at p.
std::string byte_list(const uint8_t* p) {
  return "[" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " +
         std::to_string(p[3]) + "]";
}

}  // namespace

Page encode_meta(const DbMeta& meta) {
  Page page;
  // The whole body is zero-filled first, so bytes 64 to BODY_SIZE stay zero and the lsn, version
  // and flags keep the Page defaults.
  page.body.assign(BODY_SIZE, 0);
  uint8_t* b = page.body.data();
  std::memcpy(b, kMetaMagic, 4);
  store_le32(b + 4, meta.format_version);
  store_le32(b + 8, meta.schema_version);
  store_le64(b + 12, meta.next_record_id);
  std::memcpy(b + 20, meta.kdf.salt.data(), meta.kdf.salt.size());
  store_le32(b + 52, meta.kdf.memory_kib);
  store_le32(b + 56, meta.kdf.iterations);
  store_le32(b + 60, meta.kdf.parallelism);
  // Page id 0 and kind Meta are exactly what decode_meta demands; a page built any other way is
  // refused there.
  page.page_id = 0;
  page.kind = PageKind::Meta;
  return page;
}

// The checks run in a fixed order (kind, page id, body size, magic, format version, schema
// version) and the first failure is returned, so a page wrong in several ways reports only the
// earliest.
EResult<DbMeta> decode_meta(const Page& page) {
  if (page.kind != PageKind::Meta) {
    return EngineError::meta_invalid(std::string("expected Meta page, got ") + page_kind_name(page.kind));
  }
  if (page.page_id != 0) {
    return EngineError::meta_invalid("expected page id 0, got " + std::to_string(page.page_id));
  }
  // decode_page guarantees a full body; a hand-built page might not have one.
  if (page.body.size() != BODY_SIZE) return EngineError::invalid_page_size(BODY_SIZE, page.body.size());
  const uint8_t* b = page.body.data();
  if (std::memcmp(b, kMetaMagic, 4) != 0) return EngineError::meta_invalid("bad magic: got " + byte_list(b));
  DbMeta meta;
  meta.format_version = load_le32(b + 4);
  // Exactly two format versions pass; any other, 0 included, is MetaInvalid.
  if (meta.format_version != META_FORMAT_VERSION && meta.format_version != LONG_RECORDS_FORMAT_VERSION) {
    return EngineError::meta_invalid("unsupported meta format version " + std::to_string(meta.format_version));
  }
  meta.schema_version = load_le32(b + 8);
  // The error carries the database's schema version first and this code's second.
  if (meta.schema_version != SCHEMA_VERSION) return EngineError::schema_mismatch(meta.schema_version, SCHEMA_VERSION);
  meta.next_record_id = load_le64(b + 12);
  std::memcpy(meta.kdf.salt.data(), b + 20, meta.kdf.salt.size());
  // The costs are copied unchecked: zero values decode as they are.
  meta.kdf.memory_kib = load_le32(b + 52);
  meta.kdf.iterations = load_le32(b + 56);
  meta.kdf.parallelism = load_le32(b + 60);
  return meta;
}

}  // namespace ml
