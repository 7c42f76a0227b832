// Record plaintext codec: the exact byte layout, and refusal of damaged input.
#include <gtest/gtest.h>

#include "storage/record.h"

namespace ml {
namespace {

// Every multi-byte field has distinct bytes, so a field written in the wrong order or with the
// wrong byte order shows up in the comparison. The negative created_at checks how the sign is
// written, and deleted is set to check the flag byte.
Record sample() {
  Record r;
  r.id = 0x0102030405060708ull;
  r.collection = "n\xc3\xb6";  // "nö": two characters, three bytes
  r.version = 0xA0B0C0D0u;
  r.created_at = -2;
  r.updated_at = 1000;
  r.deleted = true;
  r.payload = {0x00, 0xFF};
  return r;
}

// The layout written out by hand, field by field.
const Bytes kSampleBytes = {
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // id
    0x03, 0, 0, 0, 0, 0, 0, 0,                       // collection length
    'n', 0xC3, 0xB6,                                 // collection
    0xD0, 0xC0, 0xB0, 0xA0,                          // version
    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // created_at
    0xE8, 0x03, 0, 0, 0, 0, 0, 0,                    // updated_at
    0x01,                                            // deleted
    0x02, 0, 0, 0, 0, 0, 0, 0,                       // payload length
    0x00, 0xFF,                                      // payload
};

// Both directions are checked against the hand-written bytes: encoding gives exactly those bytes,
// and decoding them gives the sample back.
TEST(RecordCodecTest, EncodesTheDocumentedLayout) {
  EXPECT_EQ(encode_record(sample()), kSampleBytes);
  auto back = decode_record(kSampleBytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, sample());
}

// The payload of MAX_PAYLOAD_LEN makes a 64 MiB buffer. The size check holds the encoding to 45
// fixed bytes plus the collection and payload bytes, which is 45 for the empty record.
TEST(RecordCodecTest, RoundTripsEdgeValues) {
  Record empty;  // empty collection and payload, defaults elsewhere
  Record big;
  big.id = UINT64_MAX;
  big.version = UINT32_MAX;
  big.created_at = INT64_MIN;
  big.updated_at = INT64_MAX;
  big.payload.assign(MAX_PAYLOAD_LEN, 0xAB);
  for (const Record& r : {empty, big}) {
    Bytes enc = encode_record(r);
    EXPECT_EQ(enc.size(), 45 + r.collection.size() + r.payload.size());
    auto back = decode_record(enc);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, r);
  }
}

// The four extra bytes must not change the result, because the decoder stops after the payload
// length it read.
TEST(RecordCodecTest, IgnoresBytesAfterThePayload) {
  Bytes padded = kSampleBytes;
  padded.insert(padded.end(), {0, 0, 0, 7});
  auto back = decode_record(padded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample());
}

// The sample is cut at every length from 0 up to 49 of its 50 bytes. Each cut leaves some field
// short, so each must fail as Serialization instead of decoding a partial record.
TEST(RecordCodecTest, EveryTruncationIsASerializationError) {
  for (size_t len = 0; len < kSampleBytes.size(); ++len) {
    auto r = decode_record(ByteView(kSampleBytes).first(len));
    ASSERT_FALSE(r.ok()) << "length " << len;
    EXPECT_TRUE(r.error().is(ErrorKind::Serialization)) << r.error().to_string();
  }
}

TEST(RecordCodecTest, RefusesDamagedFields) {
  struct Case {
    const char* what;
    size_t offset;
    Bytes replacement;
    const char* message_part;
  };
  // The offsets follow the layout with n = 3: the collection starts at 16, the deleted flag sits
  // at 36 + 3 = 39, and the payload length at 37 + 3 = 40. A payload length of 3 asks for one byte
  // more than the 2 that remain.
  const Case cases[] = {
      {"deleted flag 2", 39, {0x02}, "deleted"},
      {"collection not UTF-8", 17, {0xC3, 0x28}, "UTF-8"},
      // Lengths far beyond the input must not wrap around an offset computation.
      {"huge collection length", 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "collection"},
      {"huge payload length", 40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "payload"},
      {"payload one byte longer than the input", 40, {0x03}, "payload"},
  };
  for (const Case& c : cases) {
    Bytes damaged = kSampleBytes;
    // The field is overwritten in place, so the input keeps its 50 bytes and only the named field
    // changes.
    std::copy(c.replacement.begin(), c.replacement.end(), damaged.begin() + c.offset);
    auto r = decode_record(damaged);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(ErrorKind::Serialization)) << c.what;
    EXPECT_NE(r.error().to_string().find(c.message_part), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace ml
