// Meta page layout, decoding refusals in their order, and version rules.
#include "storage/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace ml {
namespace {

// Every byte differs: next_record_id holds 0x11 down to 0x0A from its low byte, and salt byte i is
// 0xC0 + i. A field written at the wrong offset or in the wrong byte order therefore fails its
// comparison. Format and schema versions keep their default of 1.
DbMeta sample_meta() {
  DbMeta m;
  m.next_record_id = 0x0A0B0C0D0E0F1011ull;
  for (size_t i = 0; i < m.kdf.salt.size(); ++i) m.kdf.salt[i] = uint8_t(0xC0 + i);
  m.kdf.memory_kib = 65536;
  m.kdf.iterations = 3;
  m.kdf.parallelism = 4;
  return m;
}

// Each field is read back at its fixed body offset, and the tail from 64 to BODY_SIZE is checked
// to be zero, so any change to the layout fails here.
TEST(MetaTest, EncodesTheExactBodyAndHeader) {
  DbMeta meta = sample_meta();
  Page page = encode_meta(meta);
  EXPECT_EQ(page.page_id, 0u);
  EXPECT_EQ(page.kind, PageKind::Meta);
  EXPECT_EQ(page.lsn, 0u);
  EXPECT_EQ(page.version, 1);
  EXPECT_EQ(page.flags, 0);
  ASSERT_EQ(page.body.size(), BODY_SIZE);
  const uint8_t* b = page.body.data();
  EXPECT_EQ(as_chars(ByteView(b, 4)), "MLMT");
  EXPECT_EQ(load_le32(b + 4), 1u);
  EXPECT_EQ(load_le32(b + 8), 1u);
  EXPECT_EQ(load_le64(b + 12), meta.next_record_id);
  EXPECT_TRUE(std::equal(meta.kdf.salt.begin(), meta.kdf.salt.end(), b + 20));
  EXPECT_EQ(load_le32(b + 52), 65536u);
  EXPECT_EQ(load_le32(b + 56), 3u);
  EXPECT_EQ(load_le32(b + 60), 4u);
  EXPECT_TRUE(std::all_of(b + 64, b + BODY_SIZE, [](uint8_t x) { return x == 0; }));

  // Through the page codec and back, as it travels on disk.
  auto page_back = decode_page(encode_page(page));
  // A round trip through encode_page and decode_page, then decode_meta, must give back a DbMeta
  // equal to the one encoded.
  ASSERT_TRUE(page_back.ok());
  auto back = decode_meta(*page_back);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, meta);
}

// All three costs at zero still decode equal, since decode_meta leaves the judging of costs to the
// key derivation.
TEST(MetaTest, CostsAreCarriedUnjudged) {
  DbMeta meta = sample_meta();
  meta.kdf.memory_kib = meta.kdf.iterations = meta.kdf.parallelism = 0;
  auto back = decode_meta(encode_meta(meta));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, meta);
}

// Several cases damage two fields at once (kind with page id, page id with magic, format with
// schema); the expected text names only the earlier check, which pins down the order the decoder
// tests them in.
TEST(MetaTest, RefusalsInOrder) {
  const struct {
    const char* name;
    std::function<void(Page&)> damage;
    std::string text;
  } cases[] = {
      {"data page", [](Page& p) { p.kind = PageKind::Data; }, "meta page is invalid: expected Meta page, got Data"},
      {"free page", [](Page& p) { p.kind = PageKind::Free; }, "meta page is invalid: expected Meta page, got Free"},
      {"kind before id", [](Page& p) { p.kind = PageKind::Overflow; p.page_id = 5; },
       "meta page is invalid: expected Meta page, got Overflow"},
      {"page id 5", [](Page& p) { p.page_id = 5; }, "meta page is invalid: expected page id 0, got 5"},
      {"id before magic", [](Page& p) { p.page_id = 5; p.body[0] = 0; },
       "meta page is invalid: expected page id 0, got 5"},
      {"zero body", [](Page& p) { std::fill(p.body.begin(), p.body.end(), 0); },
       "meta page is invalid: bad magic: got [0, 0, 0, 0]"},
      {"format 3", [](Page& p) { store_le32(&p.body[4], 3); },
       "meta page is invalid: unsupported meta format version 3"},
      {"format 0", [](Page& p) { store_le32(&p.body[4], 0); },
       "meta page is invalid: unsupported meta format version 0"},
      {"format before schema", [](Page& p) { store_le32(&p.body[4], 3); store_le32(&p.body[8], 2); },
       "meta page is invalid: unsupported meta format version 3"},
      {"schema 2", [](Page& p) { store_le32(&p.body[8], 2); }, "schema version mismatch: db is v2, code expects v1"},
      {"schema 0", [](Page& p) { store_le32(&p.body[8], 0); }, "schema version mismatch: db is v0, code expects v1"},
  };
  // Each case starts from a fresh encoded page, so one case's damage never carries into the next.
  for (const auto& c : cases) {
    Page page = encode_meta(sample_meta());
    c.damage(page);
    auto r = decode_meta(page);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  // Schema 2 against the expected 1: value(0) is the database's version and value(1) the code's.
  Page page = encode_meta(sample_meta());
  store_le32(&page.body[8], 2);
  auto r = decode_meta(page);
  ASSERT_TRUE(r.error().is(ErrorKind::SchemaMismatch));
  EXPECT_EQ(r.error().value(0), 2u);
  EXPECT_EQ(r.error().value(1), 1u);
}

}  // namespace
}  // namespace ml
