/*
 * Stores a record too large for one page as a sealed head plus sealed parts. On writing, part_ends
 * cuts the content at content-defined places, PartKeys names each part by an HMAC of its bytes and
 * keys it from that name, and seal_part seals it padded to a full segment; encode_head lists the
 * fields and each part's page, length and id, and seal_head spreads that list over page id + 1 and
 * the continuation pages continuations_needed counts. Reading opens and decodes the head, opens
 * the parts in list order and rebuilds the payload, the entry text for history heads.
 */
#include "storage/long_record.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypto/hmac.h"
#include "crypto/wipe.h"
#include "storage/byte_cursor.h"
#include "storage/record_seal.h"

namespace ml {
namespace {

// Each string keeps one MAC input or AAD apart from the others; both AAD prefixes are 17 bytes,
// the offset the AAD builders write after.
constexpr std::string_view kHeadAadPrefix = "ml-core:head-aad:";
constexpr std::string_view kPartAadPrefix = "ml-core:part-aad:";
constexpr std::string_view kPartIdInfo = "ml-core:part-id";
constexpr std::string_view kPartKeyPrefix = "ml-core:part:";

// Segment 0 starts with the head's length and the continuation count.
constexpr size_t kSegmentZeroHeader = 8;

// The gear table of the content-defined cuts: fixed, so that the same bytes
// are cut the same way in every database (the cuts are not secret: every part
// fills a page whatever its length).
struct GearTable {
  // Built at compile time: each of the 256 words mixes the next step of a counter, so every build
  // gets the same table.
  uint64_t v[256];
  constexpr GearTable() : v() {
    uint64_t x = 0x6d6c2d6765617273ull;  // a counter, each step mixed into a word
    for (uint64_t& g : v) {
      x += 0x9e3779b97f4a7c15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      g = z ^ (z >> 31);
    }
  }
};
constexpr GearTable kGear;
// A cut after a byte where the hash's top 12 bits are zero: one place in 4096.
// The top bits depend on the last 64 bytes; the low ones on fewer.
constexpr uint64_t kCutMask = 0xfff0000000000000ull;

EngineError bad_head(const std::string& what) { return EngineError::serialization("long record head: " + what); }

// A zeroed N-byte array beginning with the prefix; callers choose N so the 17-byte prefix fits.
template <size_t N>
std::array<uint8_t, N> aad_with(std::string_view prefix) {
  std::array<uint8_t, N> aad{};
  std::memcpy(aad.data(), prefix.data(), prefix.size());
  return aad;
}

// 37 bytes: prefix, record id, page and segment index, little-endian; sealing and opening a head
// segment both use it, tying the segment to its record, page and place.
std::array<uint8_t, 17 + 8 + 8 + 4> head_aad(uint64_t id, uint64_t page, uint32_t segment) {
  auto aad = aad_with<17 + 8 + 8 + 4>(kHeadAadPrefix);
  store_le64(aad.data() + 17, id);
  store_le64(aad.data() + 25, page);
  store_le32(aad.data() + 33, segment);
  return aad;
}

// 41 bytes: prefix, page and the 16-byte part id; the record id is not part of it.
std::array<uint8_t, 17 + 8 + 16> part_aad(uint64_t page, const PartId& id) {
  auto aad = aad_with<17 + 8 + 16>(kPartAadPrefix);
  store_le64(aad.data() + 17, page);
  std::memcpy(aad.data() + 25, id.data(), id.size());
  return aad;
}

}  // namespace

// The pages besides id + 1 that the head's continuations and parts occupy, sorted with repeats
// removed.
std::vector<uint64_t> pages_of(const LongHead& head) {
  std::vector<uint64_t> pages = head.continuation_pages;
  for (const PartRef& p : head.parts) pages.push_back(p.page);
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

// Returns each part's end offset in order; the last is content.size(), and empty content gives
// none. With more than MIN_PART_LEN bytes left and no hash hit, a part ends at start + min(left,
// MAX_PART_LEN).
std::vector<size_t> part_ends(ByteView content) {
  std::vector<size_t> ends;
  size_t start = 0;
  while (start < content.size()) {
    const size_t left = content.size() - start;
    if (left <= MIN_PART_LEN) {
      ends.push_back(content.size());
      break;
    }
    const size_t limit = std::min(left, MAX_PART_LEN);
    size_t end = start + limit;
    uint64_t h = 0;
    // The hash runs over the 64 bytes before the first place a cut may come,
    // so that a cut depends on the bytes around it and not on where the part began.
    const size_t warm = MIN_PART_LEN >= 64 ? MIN_PART_LEN - 64 : 0;
    for (size_t i = warm; i < limit; ++i) {
      h = (h << 1) + kGear.v[content[start + i]];
      // Every cut part is at least MIN_PART_LEN long; only a final remainder may be shorter.
      if (i + 1 >= MIN_PART_LEN && (h & kCutMask) == 0) {
        end = start + i + 1;
        break;
      }
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

// Two prepared HMACs: one under the master key for part keys, and one under a key expanded from it
// with the part-id info for part ids.
struct PartKeys::Hmacs {
  explicit Hmacs(const SecretKey& master) : master(ByteView(master.data(), master.size())) {
    // HKDF-Expand to one block: HMAC(master, info || 0x01).
    uint8_t info[kPartIdInfo.size() + 1];
    std::memcpy(info, kPartIdInfo.data(), kPartIdInfo.size());
    info[sizeof info - 1] = 0x01;
    SecretKey id_key;
    this->master.mac(ByteView(info, sizeof info), id_key.data());
    ids = std::make_unique<PreparedHmacSha256>(ByteView(id_key.data(), id_key.size()));
  }
  PreparedHmacSha256 master;
  std::unique_ptr<PreparedHmacSha256> ids;
};

PartKeys::PartKeys(const SecretKey& master) : hmacs_(std::make_unique<Hmacs>(master)) {}
PartKeys::~PartKeys() = default;

// The first 16 bytes of the HMAC of the part under the id key: equal bytes always give equal ids.
PartId PartKeys::id_of(ByteView part) const {
  uint8_t mac[PreparedHmacSha256::kMacSize];
  hmacs_->ids->mac(part, mac);
  PartId id;
  std::memcpy(id.data(), mac, id.size());
  return id;
}

// The same one-block expand with the id in the info, so each part id gets its own key.
SecretKey PartKeys::key(const PartId& id) const {
  uint8_t info[kPartKeyPrefix.size() + 16 + 1];
  std::memcpy(info, kPartKeyPrefix.data(), kPartKeyPrefix.size());
  std::memcpy(info + kPartKeyPrefix.size(), id.data(), id.size());
  info[sizeof info - 1] = 0x01;
  SecretKey key;
  hmacs_->master.mac(ByteView(info, sizeof info), key.data());
  return key;
}

// The plaintext is always SEGMENT_CAPACITY bytes, a 4-byte length, the part, then zeros, so a
// sealed part's size does not vary with its length.
EResult<Bytes> seal_part(const PartKeys& keys, uint64_t page, const PartId& id, ByteView part, Env& env) {
  if (part.size() > MAX_PART_LEN) return EngineError::record_too_large(part.size(), MAX_PART_LEN);
  SecretBytes plain(Bytes(SEGMENT_CAPACITY, 0));
  store_le32(plain.bytes().data(), uint32_t(part.size()));
  std::copy(part.begin(), part.end(), plain.bytes().begin() + 4);
  const SecretKey key = keys.key(id);
  return seal(key, plain.bytes(), part_aad(page, id), env);
}

// Opens with the key and AAD the reference names, then requires a full segment whose stored length
// equals ref.length and is at most MAX_PART_LEN.
EResult<Bytes> open_part(const PartKeys& keys, const PartRef& ref, ByteView body) {
  const SecretKey key = keys.key(ref.id);
  ML_ASSIGN_OR_RETURN(Bytes opened, open_sealed(key, body, part_aad(ref.page, ref.id)));
  SecretBytes plain(std::move(opened));
  const ByteView p = plain.bytes();
  if (p.size() != SEGMENT_CAPACITY || load_le32(p.data()) != ref.length || ref.length > MAX_PART_LEN) {
    return EngineError::serialization("part in page " + std::to_string(ref.page) + " does not match its head");
  }
  return Bytes(p.begin() + 4, p.begin() + 4 + ref.length);
}

// Layout byte, the fields with an empty payload, for history heads the entry's id, version,
// created_at and length-prefixed collection, then content length, part count and 26 bytes per
// part: page, 2-byte length, id.
Bytes encode_head(const LongHead& head) {
  Bytes out;
  out.push_back(head.layout);
  Record fields = head.fields;
  fields.payload.clear();
  append(out, encode_record(fields));
  if (head.layout == HEAD_LAYOUT_HISTORY) {
    append_le64(out, head.entry.record_id);
    append_le32(out, head.entry.version);
    append_le64(out, uint64_t(head.entry.created_at));
    append_le64(out, head.entry.original_collection.size());
    append(out, as_bytes(head.entry.original_collection));
  }
  append_le64(out, head.content_length);
  append_le32(out, uint32_t(head.parts.size()));
  for (const PartRef& p : head.parts) {
    append_le64(out, p.page);
    uint8_t len[2];
    store_le16(len, p.length);
    append(out, ByteView(len, 2));
    append(out, ByteView(p.id.data(), p.id.size()));
  }
  return out;
}

EResult<LongHead> decode_head(ByteView plain) {
  std::vector<bool> known;
  return decode_head(plain, {}, known);
}

// lost holds byte ranges of the head plaintext that could not be read; a part entry overlapping
// one is skipped and marked false in known, and nothing before the part list may overlap one.
EResult<LongHead> decode_head(ByteView plain, const std::vector<ByteRange>& lost, std::vector<bool>& known) {
  LongHead head;
  ByteCursor in(plain, "long record head");
  ML_ASSIGN_OR_RETURN(head.layout, in.u8("layout"));
  if (head.layout != HEAD_LAYOUT_RECORD && head.layout != HEAD_LAYOUT_HISTORY) return bad_head("unknown layout");
  // The record's fields: as record.h encodes them, with an empty payload.
  ML_ASSIGN_OR_RETURN(head.fields, decode_record(plain.subspan(in.pos())));
  if (!head.fields.payload.empty()) return bad_head("fields carry a payload");
  // decode_record does not move the cursor, so this skips the fields, taken as 45 bytes plus the
  // collection name when the payload is empty.
  ML_ASSIGN_OR_RETURN(ByteView fields, in.take(45 + head.fields.collection.size(), "record fields"));
  (void)fields;
  if (head.layout == HEAD_LAYOUT_HISTORY) {
    ML_ASSIGN_OR_RETURN(head.entry.record_id, in.u64("entry record id"));
    ML_ASSIGN_OR_RETURN(head.entry.version, in.u32("entry version"));
    ML_ASSIGN_OR_RETURN(uint64_t created, in.u64("entry created_at"));
    ML_ASSIGN_OR_RETURN(uint64_t collection_len, in.u64("original collection length"));
    ML_ASSIGN_OR_RETURN(ByteView collection, in.take(collection_len, "original collection"));
    head.entry.created_at = int64_t(created);
    head.entry.original_collection.assign(as_chars(collection));
  }
  ML_ASSIGN_OR_RETURN(head.content_length, in.u64("content length"));
  ML_ASSIGN_OR_RETURN(uint32_t count, in.u32("part count"));
  // Exactly count entries must remain; the product is taken in 64 bits.
  if (in.left() != uint64_t(count) * PART_ENTRY_SIZE) return bad_head("part list does not match its count");
  const auto in_lost = [&](size_t begin, size_t end) {
    return std::any_of(lost.begin(), lost.end(), [&](const ByteRange& l) { return l.begin < end && begin < l.end; });
  };
  if (in_lost(0, in.pos())) return bad_head("fields lost");
  head.parts.resize(count);
  known.assign(count, true);
  uint64_t total = 0;
  for (size_t k = 0; k < count; ++k) {
    PartRef& p = head.parts[k];
    if (in_lost(in.pos(), in.pos() + PART_ENTRY_SIZE)) {
      known[k] = false;
      ML_ASSIGN_OR_RETURN(ByteView unknown, in.take(PART_ENTRY_SIZE, "part"));
      (void)unknown;
      continue;
    }
    ML_ASSIGN_OR_RETURN(p.page, in.u64("part page"));
    ML_ASSIGN_OR_RETURN(p.length, in.u16("part length"));
    ML_ASSIGN_OR_RETURN(ByteView id, in.take(16, "part id"));
    std::memcpy(p.id.data(), id.data(), 16);
    if (p.length > MAX_PART_LEN) return bad_head("part longer than a page");
    total += p.length;
  }
  const bool whole = std::find(known.begin(), known.end(), false) == known.end();
  // With every entry known the lengths must sum to content_length; with some unknown the known
  // ones may only fall short of it.
  if (whole ? total != head.content_length : total > head.content_length) {
    return bad_head("parts do not add up to the content");
  }
  return head;
}

// Example: a head of exactly SEGMENT_CAPACITY bytes overflows segment 0 with its 8-byte header, so
// c = 1, and 16 + SEGMENT_CAPACITY fits in two segments once SEGMENT_CAPACITY is at least 16.
size_t continuations_needed(size_t head_length) {
  // Segment 0 holds the header, the continuation list and the first bytes;
  // every continuation adds 8 bytes to that list and SEGMENT_CAPACITY of room.
  size_t c = 0;
  while (kSegmentZeroHeader + 8 * c + head_length > SEGMENT_CAPACITY * (c + 1)) ++c;
  return c;
}

// Returns segment 0, sealed for page id + 1, then one segment per continuation page; the caller
// passes as many pages as continuations_needed asks, and too few fail the final check.
EResult<std::vector<Bytes>> seal_head(const RecordKeys& keys, uint64_t id, ByteView head_plain,
                                      const std::vector<uint64_t>& continuation_pages, Env& env) {
  const size_t c = continuation_pages.size();
  std::vector<Bytes> segments;
  segments.reserve(c + 1);
  const SecretKey key = keys.key(id);
  SecretBytes plain(Bytes(SEGMENT_CAPACITY, 0));
  uint8_t* p = plain.bytes().data();
  store_le32(p, uint32_t(head_plain.size()));
  store_le32(p + 4, uint32_t(c));
  for (size_t i = 0; i < c; ++i) store_le64(p + kSegmentZeroHeader + 8 * i, continuation_pages[i]);
  size_t at = kSegmentZeroHeader + 8 * c;
  size_t taken = std::min(head_plain.size(), SEGMENT_CAPACITY - at);
  std::copy_n(head_plain.begin(), taken, p + at);
  ML_ASSIGN_OR_RETURN(segments.emplace_back(), seal(key, plain.bytes(), head_aad(id, id + 1, 0), env));
  for (size_t i = 0; i < c; ++i) {
    // The buffer is reused, so it is zeroed to keep the last segment's padding free of earlier
    // bytes.
    std::fill(plain.bytes().begin(), plain.bytes().end(), 0);
    const size_t n = std::min(head_plain.size() - taken, SEGMENT_CAPACITY);
    std::copy_n(head_plain.begin() + taken, n, p);
    taken += n;
    ML_ASSIGN_OR_RETURN(segments.emplace_back(),
                        seal(key, plain.bytes(), head_aad(id, continuation_pages[i], uint32_t(i + 1)), env));
  }
  if (taken != head_plain.size()) return bad_head("more than its continuation pages hold");
  return segments;
}

// Segment 0 must open or the call fails; a continuation that cannot be read or opened is recorded
// as lost with its byte range, leaving zeros there, so decode_head can work around it.
EResult<HeadSegments> open_head_segments(const RecordKeys& keys, uint64_t id, ByteView body,
                                         const ReadPageBody& read) {
  const SecretKey key = keys.key(id);
  ML_ASSIGN_OR_RETURN(Bytes first_opened, open_sealed(key, body, head_aad(id, id + 1, 0)));
  SecretBytes first(std::move(first_opened));
  const ByteView s0 = first.bytes();
  if (s0.size() != SEGMENT_CAPACITY) return bad_head("segment of the wrong size");
  const uint32_t length = load_le32(s0.data());
  const uint32_t c = load_le32(s0.data() + 4);
  // c must leave the page list inside segment 0 and equal what the stated length needs, as
  // seal_head wrote it.
  if (c > (SEGMENT_CAPACITY - kSegmentZeroHeader) / 8 || continuations_needed(length) != c) {
    return bad_head("length and continuation count disagree");
  }
  HeadSegments head;
  head.continuation_pages.resize(c);
  for (uint32_t i = 0; i < c; ++i) head.continuation_pages[i] = load_le64(s0.data() + kSegmentZeroHeader + 8 * i);
  head.plain = SecretBytes(Bytes(length));
  const size_t at = kSegmentZeroHeader + 8 * size_t(c);
  size_t got = std::min<size_t>(length, SEGMENT_CAPACITY - at);
  std::copy_n(s0.begin() + at, got, head.plain.bytes().begin());
  for (uint32_t i = 0; i < c; ++i) {
    const uint64_t page = head.continuation_pages[i];
    const size_t n = std::min<size_t>(length - got, SEGMENT_CAPACITY);
    EResult<Bytes> opened = [&]() -> EResult<Bytes> {
      ML_ASSIGN_OR_RETURN(PageBody read_page, read(page));
      // Continuation pages carry PAGE_FLAG_LONG_HEAD while part pages carry flags 0, so neither
      // can stand in for the other.
      if (read_page.kind != PageKind::Overflow || read_page.flags != PAGE_FLAG_LONG_HEAD) {
        return bad_head("continuation page " + std::to_string(page) + " is not one");
      }
      return open_sealed(key, read_page.body, head_aad(id, page, i + 1));
    }();
    if (opened.ok()) {
      SecretBytes segment(std::move(opened).value());
      std::copy_n(segment.bytes().begin(), n, head.plain.bytes().begin() + got);
    } else {
      head.lost.push_back(LostSegment{page, ByteRange{got, got + n}, std::move(opened).error()});
    }
    got += n;
  }
  return head;
}

// The strict read: any lost segment fails it with the first loss's error, and the decoded fields
// must carry the id asked for.
EResult<LongHead> open_head(const RecordKeys& keys, uint64_t id, ByteView body, const ReadPageBody& read) {
  ML_ASSIGN_OR_RETURN(HeadSegments segments, open_head_segments(keys, id, body, read));
  if (!segments.lost.empty()) return std::move(segments.lost.front().error);
  ML_ASSIGN_OR_RETURN(LongHead head, decode_head(segments.plain.bytes()));
  if (head.fields.id != id) {
    return EngineError::serialization("record id mismatch: expected " + std::to_string(id) + ", found " +
                                      std::to_string(head.fields.id));
  }
  head.continuation_pages = std::move(segments.continuation_pages);
  return head;
}

// Record heads give the content as payload; history heads rebuild the entry text around it, wiping
// the intermediate copies.
Bytes long_record_payload(const LongHead& head, ByteView content) {
  if (head.layout == HEAD_LAYOUT_RECORD) return Bytes(content.begin(), content.end());
  HistoryEntry entry = head.entry;
  entry.payload.assign(content.begin(), content.end());
  std::string text = encode_history_entry(entry);
  secure_wipe(entry.payload.data(), entry.payload.size());
  Bytes payload(text.begin(), text.end());
  secure_wipe(text.data(), text.size());
  return payload;
}

// Opens the parts in head order and joins them into a buffer reserved to content_length; any page
// that is not a plain overflow page stops it.
EResult<Record> assemble_long_record(const PartKeys& parts, const LongHead& head, const ReadPageBody& read) {
  SecretBytes content(Bytes{});
  content.bytes().reserve(head.content_length);
  for (const PartRef& ref : head.parts) {
    ML_ASSIGN_OR_RETURN(PageBody page, read(ref.page));
    if (page.kind != PageKind::Overflow || page.flags != 0) {
      return EngineError::serialization("page " + std::to_string(ref.page) + " holds no part");
    }
    ML_ASSIGN_OR_RETURN(Bytes part, open_part(parts, ref, page.body));
    append(content.bytes(), part);
    secure_wipe(part.data(), part.size());
  }
  Record record = head.fields;
  record.payload = long_record_payload(head, content.bytes());
  return record;
}

}  // namespace ml
