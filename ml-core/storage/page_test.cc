// Page codec, decoder failure order, and positioned page I/O at the edges.
#include "storage/page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crc32.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

// The body pattern (i * 31 + 7, wrapped to a byte) and header values whose bytes all differ make a
// shifted, swapped or byte-reversed field show up as a mismatch rather than pass by chance.
Page sample_page(PageKind kind = PageKind::Data) {
  Page p;
  p.body.resize(BODY_SIZE);
  for (size_t i = 0; i < BODY_SIZE; ++i) p.body[i] = uint8_t(i * 31 + 7);
  p.page_id = 0x0102030405060708ull;
  p.lsn = 0x1112131415161718ull;
  p.flags = 0xA5;
  p.kind = kind;
  return p;
}

// Recomputes the checksum so that a header edit is judged by the other tests.
void reseal(Bytes& image) { store_le32(&image[24], crc32_of(ByteView(image).subspan(32))); }

// For each kind, the image must put the magic at bytes 0..3, version at 4..5, kind at 6, flags at
// 7, page id at 8..15, lsn at 16..23 and the checksum at 24..27, with zeros up to 127 and the body
// from 128. Decoding the image must then give back a Page equal in every field.
TEST(PageCodecTest, ImageLayoutAndRoundTripForEveryKind) {
  for (PageKind kind : {PageKind::Free, PageKind::Data, PageKind::Index, PageKind::Overflow, PageKind::Meta}) {
    Page page = sample_page(kind);
    Bytes image = encode_page(page);
    ASSERT_EQ(image.size(), PAGE_SIZE);
    EXPECT_EQ(as_chars(ByteView(image).first(4)), "MLPG");
    EXPECT_EQ(load_le16(&image[4]), 1);
    EXPECT_EQ(image[6], uint8_t(kind));  // kind before flags
    EXPECT_EQ(image[7], 0xA5);
    EXPECT_EQ(load_le64(&image[8]), page.page_id);
    EXPECT_EQ(load_le64(&image[16]), page.lsn);
    // The sum starts at byte 32, so it covers the zero padding and the body but not the page id,
    // lsn or flags.
    EXPECT_EQ(load_le32(&image[24]), crc32_of(ByteView(image).subspan(32)));
    EXPECT_TRUE(std::all_of(&image[28], &image[128], [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(page.body.begin(), page.body.end(), image.begin() + HEADER_SIZE));

    auto decoded = decode_page(image);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, page);
  }
}

TEST(PageCodecTest, KindNames) {
  EXPECT_STREQ(page_kind_name(PageKind::Free), "Free");
  EXPECT_STREQ(page_kind_name(PageKind::Data), "Data");
  EXPECT_STREQ(page_kind_name(PageKind::Index), "Index");
  EXPECT_STREQ(page_kind_name(PageKind::Overflow), "Overflow");
  EXPECT_STREQ(page_kind_name(PageKind::Meta), "Meta");
}

TEST(PageCodecTest, DecodeFailuresAreReportedInOrder) {
  // Page id 7 matters because the checksum error text names the page id, as the "body bit" case
  // below expects.
  const Bytes good = [] {
    Page p = sample_page();
    p.page_id = 7;
    return encode_page(p);
  }();
  // The stored sum is the one the decoder expects; the recomputed sum over the flipped image is
  // the one it finds, so the message reads (stored, computed, page).
  uint32_t good_crc = load_le32(&good[24]);
  Bytes flipped = good;
  flipped[5000] ^= 0x10;
  uint32_t flipped_crc = crc32_of(ByteView(flipped).subspan(32));

  const struct {
    const char* name;
    Bytes image;
    std::string text;
  } cases[] = {
      {"short", Bytes(good.begin(), good.end() - 1), "invalid page size: expected 8192 bytes, got 8191"},
      {"long", [&] { Bytes b = good; b.push_back(0); return b; }(), "invalid page size: expected 8192 bytes, got 8193"},
      {"empty", Bytes(), "invalid page size: expected 8192 bytes, got 0"},
      {"zeros", Bytes(PAGE_SIZE, 0), "invalid magic bytes: got [0, 0, 0, 0]"},
      {"magic before version", [&] { Bytes b = good; b[0] = 'X'; b[4] = 9; return b; }(),
       "invalid magic bytes: got [88, 76, 80, 71]"},
      {"version with good checksum", [&] { Bytes b = good; b[4] = 2; reseal(b); return b; }(),
       "unsupported format version: 2"},
      {"version before kind", [&] { Bytes b = good; b[4] = 2; b[6] = 9; return b; }(),
       "unsupported format version: 2"},
      {"kind 5", [&] { Bytes b = good; b[6] = 5; reseal(b); return b; }(), "invalid page type tag: 5"},
      {"kind before checksum", [&] { Bytes b = good; b[6] = 255; b[200] ^= 1; return b; }(),
       "invalid page type tag: 255"},
      {"body bit", flipped,
       EngineError::checksum_mismatch(good_crc, flipped_crc, 7).to_string()},
  };
  // Each image carries several faults in some cases, so the exact text pins which check runs
  // first: length, then magic, version, kind and checksum.
  for (const auto& c : cases) {
    auto r = decode_page(c.image);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

// Flips at 32, 127, 128 and the last byte probe both edges of the summed range. The second loop
// skips bytes 4 to 6, whose version and kind checks would fail for their own reason.
TEST(PageCodecTest, ChecksumCoversBytes32OnwardOnly) {
  const Bytes good = encode_page(sample_page());
  for (size_t pos : {size_t(32), size_t(100), size_t(127), size_t(128), size_t(4096), PAGE_SIZE - 1}) {
    Bytes b = good;
    b[pos] ^= 0x01;
    auto r = decode_page(b);
    ASSERT_FALSE(r.ok()) << pos;
    EXPECT_TRUE(r.error().is(ErrorKind::ChecksumMismatch)) << pos;
  }
  // flags, page id, lsn and bytes 28..31 are deliberately outside the sum.
  for (size_t pos : {size_t(7), size_t(8), size_t(15), size_t(16), size_t(23), size_t(28), size_t(31)}) {
    Bytes b = good;
    b[pos] ^= 0xFF;
    EXPECT_TRUE(decode_page(b).ok()) << pos;
  }
}

// The zero fill after a record is summed in one step; the value must be the
// plain CRC-32 of bytes 32..8191 whatever the length of what precedes it.
TEST(PageCodecTest, ChecksumIsTheCrcOfBytes32OnwardForEveryFillLength) {
  // The record ends at zero, at 63 and 64, near the end of the body and at its very end, so the
  // zero tail that follows runs from the whole body down to nothing.
  for (size_t used : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(1000), BODY_SIZE - 64, BODY_SIZE - 1,
                      BODY_SIZE}) {
    Page p = sample_page();
    std::fill(p.body.begin(), p.body.end(), 0);
    for (size_t i = 0; i < used; ++i) p.body[i] = uint8_t(i * 7 + 1);
    const Bytes image = encode_page(p);
    EXPECT_EQ(load_le32(image.data() + 24), crc32_of(ByteView(image).subspan(32))) << used;
    EXPECT_TRUE(decode_page(image).ok()) << used;
  }
}

// EXPECT_DEATH treats the text as a regular expression matched against the dying process's output.
TEST(PageCodecDeathTest, BodyOfWrongSizeStops) {
  Page p = sample_page();
  p.body.pop_back();
  EXPECT_DEATH(encode_page(p), "page body must be BODY_SIZE");
}

// The page id is record id plus one, so record 41 lands in page 42. A payload of exactly BODY_SIZE
// is kept as is, and one byte more is refused with both sizes named.
TEST(PageCodecTest, NewDataPage) {
  Bytes max(BODY_SIZE, 0xEE);
  auto page = new_data_page(41, max);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->page_id, 42u);
  EXPECT_EQ(page->kind, PageKind::Data);
  EXPECT_EQ(page->lsn, 0u);
  EXPECT_EQ(page->flags, 0);
  EXPECT_EQ(page->body, max);

  auto small = new_data_page(1, as_bytes("abc"));
  ASSERT_TRUE(small.ok());
  Bytes want(BODY_SIZE, 0);
  // Only the three letters are copied, not the string's terminating zero, so the rest of `want`
  // stays zero.
  std::copy_n("abc", 3, want.begin());
  EXPECT_EQ(small->body, want);

  auto too_big = new_data_page(1, Bytes(BODY_SIZE + 1));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(), "record payload too large: 8065 bytes, max 8064");
}

// An in-memory file that hands over at most `chunk` bytes per call.
class ChunkyFile final : public File {
 public:
  // Each read or write moves at most `chunk` bytes, so the page I/O must loop. A read at or past
  // the end returns 0, which the caller sees as end of file.
  explicit ChunkyFile(size_t chunk) : chunk_(chunk) {}
  IoResult<size_t> read_at(uint64_t off, uint8_t* buf, size_t n) override {
    if (off >= data.size()) return size_t(0);
    size_t k = std::min({n, chunk_, size_t(data.size() - off)});
    std::copy_n(data.begin() + off, k, buf);
    return k;
  }
  IoResult<size_t> write_at(uint64_t off, const uint8_t* buf, size_t n) override {
    size_t k = std::min(n, chunk_);
    // Growing the buffer fills the gap with zeros, so a write past the end leaves zero slots
    // before it, much as a real file does.
    if (data.size() < off + k) data.resize(off + k);
    std::copy_n(buf, k, data.begin() + off);
    return k;
  }
  IoResult<uint64_t> length() override { return data.size(); }
  IoStatus set_length(uint64_t len) override { data.resize(len); return {}; }
  IoStatus sync() override { return {}; }
  Bytes data;

 private:
  size_t chunk_;
};

// With 1000-byte chunks, one 8192-byte page takes nine calls: eight of 1000 and one of 192. Page 1
// lies at offset 8192, so the file grows to two pages.
TEST(PageIoTest, ShortReadsAndWritesAreCompleted) {
  ChunkyFile file(1000);
  Page p = sample_page();
  p.page_id = 1;
  ASSERT_TRUE(write_page(file, p).ok());
  EXPECT_EQ(file.data.size(), 2 * PAGE_SIZE);
  auto back = read_page(file, 1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
}

// With chunk 0 every write call accepts nothing, and write_all_at must end with a WriteZero error
// instead of calling again.
TEST(PageIoTest, WriteThatAcceptsNothingFails) {
  ChunkyFile file(0);
  Page p = sample_page();
  p.page_id = 1;
  auto st = write_page(file, p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "I/O error: failed to write whole buffer");
  EXPECT_EQ(st.error().io_error()->category(), IoCategory::WriteZero);
}

// `dir_` is declared before `path_`, so the temporary directory exists when `path_` is initialized
// from it. An assertion failure in SetUp stops the test before the body runs.
class PageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = default_env().open_file(path_);
    ASSERT_TRUE(f.ok());
    file_ = std::move(f).value();
  }
  ml::testing::TempDir dir_;
  std::string path_ = dir_.file("pages");
  std::unique_ptr<File> file_;
};

// Page 2 starts at 16384, so the file grows to 24576 bytes, which is three slots. Slots 0 and 1
// are all zeros and fail on the magic. Slot 3 lies past the end and gives a short read.
TEST_F(PageFileTest, WritingPage2IntoEmptyFileLeavesTwoZeroSlots) {
  Page p = sample_page();
  p.page_id = 2;
  ASSERT_TRUE(write_page(*file_, p).ok());
  EXPECT_EQ(*page_count(*file_), 3u);
  auto back = read_page(*file_, 2);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  for (uint64_t slot : {0, 1}) {
    auto r = read_page(*file_, slot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "invalid magic bytes: got [0, 0, 0, 0]");
  }
  auto past = read_page(*file_, 3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(past.error().io_error()->category(), IoCategory::UnexpectedEof);
}

TEST_F(PageFileTest, PageNumbersFrom2To51AreRefusedBeforeIo) {
  Page p = sample_page();
  for (uint64_t n : {PAGE_ID_LIMIT, PAGE_ID_LIMIT + 1, ~uint64_t(0)}) {
    p.page_id = n;
    // read_page is called a second time only to take its error as a Status; both calls are refused
    // the same way.
    for (const Status& st : {Status(read_page(*file_, n).ok() ? Status() : read_page(*file_, n).error()),
                             write_page(*file_, p)}) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().to_string(), "I/O error: page offset overflow");
      EXPECT_EQ(st.error().io_error()->category(), IoCategory::InvalidInput);
    }
  }
  EXPECT_EQ(*file_->length(), 0u);
  // The last valid number goes to the system, which has its own opinion of it.
  p.page_id = PAGE_ID_LIMIT - 1;
  auto w = write_page(*file_, p);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().to_string(), "I/O error: page offset overflow");
  auto r = read_page(*file_, PAGE_ID_LIMIT - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string(), "I/O error: page offset overflow");
}

// The cases run in turn on one file, resizing it up and down. page_count rounds down (8193 gives
// 1, 8191 gives 0), while check_length rejects any length that is not a multiple of 8192 with
// InvalidData.
TEST_F(PageFileTest, LengthMustBeWholePages) {
  const struct {
    uint64_t length;
    uint64_t pages;
    bool ok;
  } cases[] = {{0, 0, true}, {8192, 1, true}, {16384, 2, true}, {8193, 1, false}, {8191, 0, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(file_->set_length(c.length).ok());
    EXPECT_EQ(*page_count(*file_), c.pages) << c.length;
    Status st = check_length(*file_, path_);
    ASSERT_EQ(st.ok(), c.ok) << c.length;
    if (!c.ok) {
      EXPECT_EQ(st.error().to_string(), "I/O error: file " + path_ + " size " + std::to_string(c.length) +
                                            " is not a multiple of page size 8192");
      EXPECT_EQ(st.error().io_error()->category(), IoCategory::InvalidData);
    }
  }
}

}  // namespace
}  // namespace ml
