// Page codec and positioned page I/O.
#include "storage/page.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crc32.h"

namespace ml {
namespace {

constexpr uint8_t kPageMagic[4] = {'M', 'L', 'P', 'G'};
constexpr size_t kChecksumOffset = 24;
// The checksum starts past the checksum field and the four unprotected reserved
// bytes, so header fields can be stamped without re-summing the body.
constexpr size_t kChecksumFrom = 32;
constexpr uint8_t kKindLimit = 5;

// A record page is mostly the zero fill after its sealed record. Feeding zero
// bytes to the CRC register only multiplies it by x^8 each, so the whole fill
// is one multiplication by x^(8n) (zlib's combine operator for n bytes):
// crc(A || 0^n) = ~shift_n(~crc(A)). Same value as summing every byte.
uint32_t page_checksum(const uint8_t* image) {
  const ByteView covered(image + kChecksumFrom, PAGE_SIZE - kChecksumFrom);
  const size_t end = nonzero_end(covered);
  const uint32_t crc = crc32_of(covered.first(end));
  const size_t zeros = covered.size() - end;
  if (zeros < 64) return crc32_update(crc, covered.subspan(end));
  const uLong shifted = crc32_combine_op(~crc & 0xFFFFFFFFu, 0, crc32_combine_gen(z_off_t(zeros)));
  return ~uint32_t(shifted);
}

IoError offset_overflow() {
  return IoError::with_message(IoCategory::InvalidInput, "page offset overflow");
}

}  // namespace

const char* page_kind_name(PageKind kind) {
  switch (kind) {
    case PageKind::Free: return "Free";
    case PageKind::Data: return "Data";
    case PageKind::Index: return "Index";
    case PageKind::Overflow: return "Overflow";
    case PageKind::Meta: return "Meta";
  }
  return "Unknown";
}

void encode_page_into(const Page& page, uint8_t* out) {
  if (page.body.size() != BODY_SIZE) {
    // Every producer builds full bodies; anything else is a bug, not bad data.
    std::fputs("assertion failed: page body must be BODY_SIZE\n", stderr);
    std::abort();
  }
  std::memset(out, 0, HEADER_SIZE);
  std::memcpy(out, kPageMagic, 4);
  store_le16(out + 4, page.version);
  out[6] = uint8_t(page.kind);
  out[7] = page.flags;
  store_le64(out + 8, page.page_id);
  store_le64(out + 16, page.lsn);
  std::memcpy(out + HEADER_SIZE, page.body.data(), BODY_SIZE);
  store_le32(out + kChecksumOffset, page_checksum(out));
}

Bytes encode_page(const Page& page) {
  Bytes image(PAGE_SIZE);
  encode_page_into(page, image.data());
  return image;
}

size_t nonzero_end(ByteView bytes) {
  // Whole zero words are skipped 32 bytes at a time from the end; the last
  // block is finished byte by byte. A ~1 KiB record leaves some 7 KiB of fill.
  const uint8_t* p = bytes.data();
  size_t end = bytes.size();
  while (end >= 32) {
    uint64_t w[4];
    std::memcpy(w, p + end - 32, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
    end -= 32;
  }
  while (end > 0 && p[end - 1] == 0) --end;
  return end;
}

EResult<ByteView> verify_page(ByteView image) {
  if (image.size() != PAGE_SIZE) return EngineError::invalid_page_size(PAGE_SIZE, image.size());
  const uint8_t* p = image.data();
  if (std::memcmp(p, kPageMagic, 4) != 0) return EngineError::invalid_magic({p[0], p[1], p[2], p[3]});
  uint16_t version = load_le16(p + 4);
  if (version != PAGE_FORMAT_VERSION) return EngineError::unsupported_version(version);
  if (p[6] >= kKindLimit) return EngineError::invalid_page_type(p[6]);
  uint32_t stored = load_le32(p + kChecksumOffset);
  uint32_t computed = page_checksum(p);
  if (stored != computed) return EngineError::checksum_mismatch(stored, computed, load_le64(p + 8));
  return image.subspan(HEADER_SIZE);
}

EResult<Page> decode_page(ByteView image) {
  ML_TRY(verify_page(image));
  const uint8_t* p = image.data();
  const uint16_t version = load_le16(p + 4);

  Page page;
  page.body.assign(p + HEADER_SIZE, p + PAGE_SIZE);
  page.page_id = load_le64(p + 8);
  page.lsn = load_le64(p + 16);
  page.version = version;
  page.flags = p[7];
  page.kind = PageKind(p[6]);
  return page;
}

IoStatus read_exact_at(File& file, uint64_t offset, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ML_ASSIGN_OR_RETURN(size_t got, file.read_at(offset + done, buf + done, n - done));
    if (got == 0) return IoError::with_message(IoCategory::UnexpectedEof, "failed to fill whole buffer");
    done += got;
  }
  return {};
}

IoStatus write_all_at(File& file, uint64_t offset, const uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ML_ASSIGN_OR_RETURN(size_t put, file.write_at(offset + done, buf + done, n - done));
    if (put == 0) return IoError::with_message(IoCategory::WriteZero, "failed to write whole buffer");
    done += put;
  }
  return {};
}

EResult<Page> read_page(File& file, uint64_t n) {
  if (n >= PAGE_ID_LIMIT) return EngineError(offset_overflow());
  uint8_t image[PAGE_SIZE];
  ML_TRY(read_exact_at(file, n * PAGE_SIZE, image, PAGE_SIZE));
  return decode_page(ByteView(image, PAGE_SIZE));
}

Status write_page(File& file, const Page& page) {
  if (page.page_id >= PAGE_ID_LIMIT) return EngineError(offset_overflow());
  uint8_t image[PAGE_SIZE];
  encode_page_into(page, image);
  ML_TRY(write_all_at(file, page.page_id * PAGE_SIZE, image, PAGE_SIZE));
  return {};
}

EResult<uint64_t> page_count(File& file) {
  ML_ASSIGN_OR_RETURN(uint64_t len, file.length());
  return len / PAGE_SIZE;
}

Status check_length(File& file, const std::string& path) {
  ML_ASSIGN_OR_RETURN(uint64_t len, file.length());
  if (len % PAGE_SIZE != 0) {
    return EngineError(IoError::with_message(
        IoCategory::InvalidData, "file " + path + " size " + std::to_string(len) +
                                     " is not a multiple of page size " + std::to_string(PAGE_SIZE)));
  }
  return {};
}

EResult<Page> new_data_page(uint64_t record_id, ByteView payload) {
  if (payload.size() > BODY_SIZE) return EngineError::record_too_large(payload.size(), BODY_SIZE);
  Page page;
  page.body.assign(BODY_SIZE, 0);
  if (!payload.empty()) std::memcpy(page.body.data(), payload.data(), payload.size());
  page.page_id = record_id + 1;
  page.kind = PageKind::Data;
  return page;
}

EResult<std::optional<uint64_t>> DataSlots::next(uint64_t from) {
  if (from >= pages_) return std::optional<uint64_t>();
  if (from >= end_) {
    ML_ASSIGN_OR_RETURN(std::optional<ByteRange> data, file_.next_data(from * PAGE_SIZE));
    if (!data) {
      first_ = end_ = pages_;
      return std::optional<uint64_t>();
    }
    // File systems track data in blocks, which need not match pages: a slot
    // that shares a byte with the stretch is visited.
    first_ = data->begin / PAGE_SIZE;
    end_ = (data->end + PAGE_SIZE - 1) / PAGE_SIZE;
  }
  const uint64_t slot = std::max(from, first_);
  if (slot >= pages_) return std::optional<uint64_t>();
  return std::optional<uint64_t>(slot);
}

}  // namespace ml
