// Long records: a record whose sealed form does not fit one page body.
//
// A record that fits keeps the one-page layout of record.h in page id + 1.
// One that does not is stored as a head in page id + 1 and parts elsewhere:
//
//   - The payload (for a history record written by this engine: the content
//     its entry keeps, see below) is cut into parts at content-defined
//     boundaries, so that an insertion moves no boundary but its own and an
//     edit leaves every other part as it was.
//   - A part is named by its part id, the first 16 bytes of HMAC-SHA-256 of
//     its bytes under a key derived from the master key: equal bytes give
//     equal ids, so a part already stored (by an earlier version, by the
//     history entry of this one, by another note) is named again rather than
//     written again, while an id tells nothing of the bytes to anyone without
//     the key. Each part fills one page of its own (kind Overflow), sealed
//     under a key derived from its id, with associated data binding it to its
//     page and its id.
//   - The head lists the parts in order (page, length, id) with the record's
//     own fields, sealed under the record's key with associated data binding
//     every segment to the record, its page and its place. A head too long for
//     one page continues in continuation pages (kind Overflow, flags 1) that
//     its first segment lists. A part swapped, replayed from another page or
//     dropped makes the read fail; one replayed from an earlier version of the
//     same page cannot exist, since a part page is written once.
//   - Every page of a long record is filled whole (its length is inside the
//     seal), so the files show how many pages a record takes, nothing finer.
//
// Part and continuation pages take their page numbers from the record id
// counter (page = id + 1), as history records do: an id given to a part never
// holds a record, and reads of it answer "record not found".
//
// The head's plaintext (little-endian), before it is cut into segments:
//   0        1   layout: 1 = a record, its payload the parts' bytes;
//                2 = a history record whose payload is the entry text of
//                    history_entry.h made from the fields below and the
//                    parts' bytes as its content (the parts are shared with
//                    the note the entry keeps)
//   1        45+n  the record's fields as record.h encodes them, with an
//                empty payload (m = 0)
//   then, for layout 2: 8 entry record_id, 4 entry version, 8 entry
//                created_at (signed), 8 c, c bytes original_collection
//   then     8   L, the content's length
//            4   k, the number of parts
//            k × 26  the parts in order: 8 page, 2 length, 16 part id
//
// A head segment (the body of page id + 1, kind Data, flags 1, or of a
// continuation page) is sealed under record_key(id) with
//   aad = "ml-core:head-aad:" || id (8) || page (8) || segment index (4)
// over SEGMENT_CAPACITY bytes of plaintext:
//   segment 0:  4 H (the head's length), 4 c (continuation pages),
//               c × 8 their pages, then the head's first bytes, zero fill
//   segment i:  the head's next bytes, zero fill
// A part page's body is sealed under part_key(part id) with
//   aad = "ml-core:part-aad:" || page (8) || part id (16)
// over SEGMENT_CAPACITY bytes: 4 length, the part's bytes, zero fill.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/aead.h"
#include "crypto/secret_key.h"
#include "platform/env.h"
#include "storage/history_entry.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/schema.h"

namespace ml {

// The page flag of a head in page id + 1, and of a head's continuation page.
inline constexpr uint8_t PAGE_FLAG_LONG_HEAD = 0x01;

// Plaintext per long-record page: the body less the seal's nonce and tag.
inline constexpr size_t SEGMENT_CAPACITY = BODY_SIZE - SEAL_OVERHEAD;  // 8036
// The most bytes one part holds: the capacity less its length field.
inline constexpr size_t MAX_PART_LEN = SEGMENT_CAPACITY - 4;  // 8032
// Content-defined cuts come no earlier than this into a part.
inline constexpr size_t MIN_PART_LEN = 3072;

inline constexpr uint8_t HEAD_LAYOUT_RECORD = 1;
inline constexpr uint8_t HEAD_LAYOUT_HISTORY = 2;

using PartId = std::array<uint8_t, 16>;

// Part ids are keyed hashes already: their first bytes hash a table well.
struct PartIdHash {
  size_t operator()(const PartId& id) const {
    size_t h;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

// A part's entry in the head: 8 page, 2 length, 16 part id.
inline constexpr size_t PART_ENTRY_SIZE = 8 + 2 + 16;

struct PartRef {
  uint64_t page = 0;
  uint16_t length = 0;
  PartId id{};
  bool operator==(const PartRef&) const = default;
};

// A long record's head, decoded.
struct LongHead {
  uint8_t layout = HEAD_LAYOUT_RECORD;
  Record fields;  // the record without its payload
  // Layout 2: the entry's fields (its payload, the content, is in the parts).
  HistoryEntry entry;
  uint64_t content_length = 0;
  std::vector<PartRef> parts;
  // Where the head itself continues (not part of the head's plaintext).
  std::vector<uint64_t> continuation_pages;
};

// Every page a long record occupies besides page id + 1.
std::vector<uint64_t> pages_of(const LongHead& head);

// Where `content` is cut: the end offset of every part, ascending, the last
// one content.size(). Empty content has no part.
std::vector<size_t> part_ends(ByteView content);

// The keys of parts, from one master key: part ids and the sealing keys.
class PartKeys {
 public:
  explicit PartKeys(const SecretKey& master);
  ~PartKeys();
  PartKeys(const PartKeys&) = delete;
  PartKeys& operator=(const PartKeys&) = delete;

  PartId id_of(ByteView part) const;
  SecretKey key(const PartId& id) const;

 private:
  struct Hmacs;
  std::unique_ptr<Hmacs> hmacs_;
};

class RecordKeys;

// The body of the page that holds `part` (part id `id`) at `page`.
EResult<Bytes> seal_part(const PartKeys& keys, uint64_t page, const PartId& id, ByteView part, Env& env);
// The part's bytes, checked against what the head says of it.
EResult<Bytes> open_part(const PartKeys& keys, const PartRef& ref, ByteView body);

// The head's plaintext (see the layout above) and its reading. The reading
// refuses anything cut short or inconsistent with Serialization.
Bytes encode_head(const LongHead& head);
EResult<LongHead> decode_head(ByteView plain);

// As decode_head, for a head whose bytes in `lost` ([begin, end)) did not read (left zero in
// `plain`): a part whose entry lies in them is unknown (`known` false, its
// PartRef zero), and the parts then only must not add up to more than the
// content. Fails when the lost bytes reach into the fields before the parts.
EResult<LongHead> decode_head(ByteView plain, const std::vector<ByteRange>& lost, std::vector<bool>& known);

// The sealed segments of a head for record `id`: the first for page id + 1,
// the others for `continuation_pages` (as many as the head needs: see
// continuations_needed), each exactly BODY_SIZE bytes.
size_t continuations_needed(size_t head_length);
EResult<std::vector<Bytes>> seal_head(const RecordKeys& keys, uint64_t id, ByteView head_plain,
                                      const std::vector<uint64_t>& continuation_pages, Env& env);

// Reads page bodies by page number (the page file, the cache, the log):
// with their kind and flags, as the header says.
struct PageBody {
  PageKind kind = PageKind::Free;
  uint8_t flags = 0;
  Bytes body;
};
using ReadPageBody = std::function<EResult<PageBody>(uint64_t page)>;

// Opens the head whose first segment is `body` (page id + 1), reading its
// continuations through `read`. The head's parts are not read.
EResult<LongHead> open_head(const RecordKeys& keys, uint64_t id, ByteView body, const ReadPageBody& read);

// A head's segments opened one by one, so that what survives of a damaged
// head can be read: its plaintext, the bytes of every continuation that did
// not open left zero, and why each did not.
struct LostSegment {
  uint64_t page = 0;
  ByteRange bytes;  // in the plaintext
  EngineError error;
};
struct HeadSegments {
  SecretBytes plain;
  std::vector<uint64_t> continuation_pages;
  std::vector<LostSegment> lost;
};
// Fails only when the first segment does not open or is inconsistent.
EResult<HeadSegments> open_head_segments(const RecordKeys& keys, uint64_t id, ByteView body,
                                         const ReadPageBody& read);

// The record a head stands for, its parts read through `read`.
EResult<Record> assemble_long_record(const PartKeys& parts, const LongHead& head, const ReadPageBody& read);

// The record's payload made from its head's fields and `content`.
Bytes long_record_payload(const LongHead& head, ByteView content);

}  // namespace ml
