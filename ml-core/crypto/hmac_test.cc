// Prepared HMAC-SHA-256 against RFC 4231, and against the plain reference for
// the lengths around SHA-256's block and padding boundaries and for use from
// several threads at once.
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/reference_hmac.h"
#include "testing/hex.h"

namespace ml {
namespace {

using ml::testing::from_hex;

// Builds a fresh PreparedHmacSha256 for every call, so each vector also runs the constructor,
// including the branch that hashes keys longer than 64 bytes.
Bytes prepared_mac(ByteView key, ByteView message) {
  PreparedHmacSha256 hmac(key);
  Bytes out(PreparedHmacSha256::kMacSize);
  hmac.mac(message, out.data());
  return out;
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  // At 131 bytes this key is longer than the 64-byte block, so cases 6 and 7 take the hash-first
  // path in the constructor.
  const Bytes long_key(131, 0xaa);
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac_hex;  // case 5 is truncated to 128 bits by the RFC
  };
  const Case cases[] = {
      {"1", Bytes(20, 0x0b), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", Bytes(20, 0x0c), to_bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", long_key, to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", long_key,
       to_bytes("This is a test using a larger than block-size key and a larger than block-size data. "
                "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const Bytes want = from_hex(c.mac_hex);
    Bytes got = prepared_mac(c.key, c.data);
    // Truncates to the expected length: 16 bytes for case 5, the full 32 for every other case.
    got.resize(want.size());
    EXPECT_EQ(got, want) << "case " << c.name;
    // The reference is checked against the RFC vectors too, so the boundary test below can rely on
    // it as ground truth.
    const auto reference = testing::reference_hmac_sha256(c.key, c.data);
    EXPECT_EQ(Bytes(reference.begin(), reference.begin() + want.size()), want) << "reference, case " << c.name;
  }
}

TEST(HmacSha256Test, MatchesReferenceAtBlockBoundariesAndAcrossThreads) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x40 + i);
  const PreparedHmacSha256 hmac(key);
  // The prepared inner state has already absorbed one 64-byte block, so the message starts on a
  // block boundary. 55 bytes plus the 0x80 byte and the 8-byte length fill exactly one block,
  // while 56 spills into a second. 119 and 120 mark the same edge one block later.
  const size_t lengths[] = {0, 1, 31, 55, 56, 63, 64, 65, 119, 120, 128, 1000};
  auto check_all = [&] {
    bool all_equal = true;
    for (size_t len : lengths) {
      Bytes message(len);
      for (size_t i = 0; i < len; ++i) message[i] = uint8_t(i * 7 + 1);
      uint8_t out[PreparedHmacSha256::kMacSize];
      hmac.mac(message, out);
      const auto want = testing::reference_hmac_sha256(key, message);
      all_equal = all_equal && std::equal(want.begin(), want.end(), out);
    }
    return all_equal;
  };
  EXPECT_TRUE(check_all());
  // The prepared state is shared read-only: the same object from four threads.
  std::vector<char> ok(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ok.size(); ++t)
    threads.emplace_back([&, t] {
      bool all = true;
      // Once a round fails, the && short-circuits and the remaining rounds are skipped.
      for (int round = 0; round < 50; ++round) all = all && check_all();
      ok[t] = all;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<char>(4, 1));
}

}  // namespace
}  // namespace ml
