// Pages: the fixed-size unit of the page file. One image is a 128-byte header
// (magic, version, kind, flags, page id, lsn, checksum) and an 8064-byte body.
// Also the positioned read/write of whole pages on a File.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/env.h"

namespace ml {

inline constexpr size_t PAGE_SIZE = 8192;
inline constexpr size_t HEADER_SIZE = 128;
inline constexpr size_t BODY_SIZE = PAGE_SIZE - HEADER_SIZE;
inline constexpr uint16_t PAGE_FORMAT_VERSION = 1;
// Page numbers from here on would overflow a 64-bit byte offset.
inline constexpr uint64_t PAGE_ID_LIMIT = uint64_t(1) << 51;

enum class PageKind : uint8_t {
  Free = 0,
  Data = 1,
  Index = 2,
  Overflow = 3,
  Meta = 4,
};

// "Free", "Data", "Index", "Overflow" or "Meta".
const char* page_kind_name(PageKind kind);

struct Page {
  Bytes body;  // always BODY_SIZE bytes
  uint64_t page_id = 0;
  uint64_t lsn = 0;
  uint16_t version = PAGE_FORMAT_VERSION;
  uint8_t flags = 0;
  PageKind kind = PageKind::Free;

  bool operator==(const Page&) const = default;
};

// The 8192-byte image. A body of any other size than BODY_SIZE is a
// programming error and stops the process.
Bytes encode_page(const Page& page);
// Same, into a caller-provided buffer of PAGE_SIZE bytes.
void encode_page_into(const Page& page, uint8_t* out);
// Verifies length, magic, version, kind and checksum, in that order.
EResult<Page> decode_page(ByteView image);
// The same checks; returns a view of the image's body instead of a copy.
EResult<ByteView> verify_page(ByteView image);

// One past the last non-zero byte (0 when every byte is zero).
size_t nonzero_end(ByteView bytes);

// Reads exactly n bytes at `offset`, looping over short reads.
IoStatus read_exact_at(File& file, uint64_t offset, uint8_t* buf, size_t n);
// Writes all n bytes at `offset`, looping over short writes.
IoStatus write_all_at(File& file, uint64_t offset, const uint8_t* buf, size_t n);

// Slot n of the page file, decoded. The decoded page id is not compared with n.
EResult<Page> read_page(File& file, uint64_t n);
// Writes the page into the slot named by its own page_id; no flush.
Status write_page(File& file, const Page& page);
// Number of whole slots in the file (a partial trailing slot is not counted).
EResult<uint64_t> page_count(File& file);
// Refuses a file whose length is not a whole number of pages.
Status check_length(File& file, const std::string& path);

// The Data page of record `record_id` (page record_id + 1), body = payload + zeros.
EResult<Page> new_data_page(uint64_t record_id, ByteView payload);

// The slots of a page file that hold data, for a visit of ascending slots
// below `pages`. A sparse page file (an import that gave a record a very large
// id) is mostly holes, and a hole holds no page: the visit jumps over it.
class DataSlots {
 public:
  DataSlots(File& file, uint64_t pages) : file_(file), pages_(pages) {}
  // The first slot at or after `from` and below `pages` that may hold data,
  // or nothing. `from` must not decrease from one call to the next.
  EResult<std::optional<uint64_t>> next(uint64_t from);
  // The end (exclusive) of the stretch of data slots the last slot returned
  // lies in: how far a read ahead can go without entering a hole.
  uint64_t stretch_end() const { return end_; }

 private:
  File& file_;
  uint64_t pages_;
  uint64_t first_ = 0;  // the stretch the file last reported, [first_, end_)
  uint64_t end_ = 0;
};

}  // namespace ml
