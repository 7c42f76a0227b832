// Tokenizer: splits text into lower-cased words for the search index.
//
// It runs over every record each time a database opens, so the common cases
// avoid the Unicode seam entirely: ASCII goes through a 128-entry table, the
// two-byte range (Latin accents, Greek, Cyrillic...) through a table filled from
// the seam once, and only rarer characters ask it per code point. Nothing
// allocates per character.
#include "search/tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "crypto/wipe.h"
#include "search/unicode_props.h"

namespace ml {
namespace {

constexpr std::array<std::string_view, 142> kStopWords = {
    // 2 bytes
    "is", "it", "in", "on", "at", "to", "of", "by", "or", "as", "be", "an", "if", "no", "so",
    "up", "we", "he", "me", "my", "us", "do", "go", "am", "il", "lo", "la", "li", "le", "un",
    // 3 bytes
    "she", "the", "and", "for", "are", "but", "not", "you", "all", "any", "can", "had", "her",
    "was", "one", "our", "out", "day", "get", "has", "him", "his", "how", "its", "may", "new",
    "now", "old", "see", "two", "way", "who", "boy", "did", "use", "una", "dei", "del", "che",
    "chi", "cui", "non", "per", "con", "tra", "fra", "gli",
    // 4 bytes
    "that", "with", "have", "this", "will", "your", "from", "they", "know", "want", "been",
    "good", "much", "some", "time", "very", "when", "come", "here", "just", "like", "long",
    "make", "many", "more", "only", "over", "such", "take", "than", "them", "well", "were",
    "what", "sono", "dove", "fare", "dire", "più", "meno", "poco", "ogni",
    // 5 bytes
    "about", "would", "there", "their", "which", "these", "della", "delle", "anche", "avere",
    "molto", "tutto",
    // 6 bytes
    "quando", "questo", "questa", "quello", "quella", "essere", "andare", "niente",
    // 7 bytes
    "nessuno",
    // 8 bytes
    "qualcosa", "qualcuno",
};

// Every stop word fits in 8 bytes, so each packs into one integer (zero padded;
// no token holds a NUL byte). Lookup is one multiplicative hash into a table
// kept at most a quarter full, with linear probing for the rare collision:
// every short token of every record goes through here at each opening.
constexpr size_t kLongestStopWord = 8;
constexpr size_t kStopTableBits = 10;
constexpr size_t kStopTableSize = size_t(1) << kStopTableBits;

constexpr uint64_t pack(std::string_view w) {
  uint64_t v = 0;
  for (size_t i = 0; i < w.size(); ++i) v |= uint64_t(uint8_t(w[i])) << (8 * i);
  return v;
}

constexpr size_t stop_slot(uint64_t packed) {
  return size_t((packed * 0x9e3779b97f4a7c15ULL) >> (64 - kStopTableBits));
}

constexpr auto kStopTable = [] {
  std::array<uint64_t, kStopTableSize> table{};  // 0 marks a free slot
  for (std::string_view w : kStopWords) {
    size_t i = stop_slot(pack(w));
    while (table[i] != 0) i = (i + 1) % kStopTableSize;
    table[i] = pack(w);
  }
  return table;
}();

constexpr auto kSortedStopWords = [] {
  std::array<uint64_t, kStopWords.size()> packed{};
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = pack(kStopWords[i]);
  std::sort(packed.begin(), packed.end());
  return packed;
}();

constexpr bool in_stop_table(uint64_t packed) {
  for (size_t i = stop_slot(packed);; i = (i + 1) % kStopTableSize) {
    if (kStopTable[i] == packed) return true;
    if (kStopTable[i] == 0) return false;
  }
}

// For a token at the start of a buffer with at least 8 readable bytes: one
// fixed-size load, masked to the token's length, instead of a byte loop.
bool is_stop_word_in_buffer(const char* p, size_t n) {
  if (n < MIN_TOKEN_BYTES || n > kLongestStopWord) return false;
  uint64_t packed;
  std::memcpy(&packed, p, sizeof packed);
  if constexpr (std::endian::native == std::endian::big) packed = __builtin_bswap64(packed);
  packed &= ~uint64_t(0) >> (64 - 8 * n);
  return in_stop_table(packed);
}

static_assert(std::ranges::all_of(kStopWords, [](std::string_view w) {
  return w.size() >= MIN_TOKEN_BYTES && w.size() <= kLongestStopWord;
}));
static_assert(std::adjacent_find(kSortedStopWords.begin(), kSortedStopWords.end()) ==
              kSortedStopWords.end());

// Lower-cased ASCII letters and digits; 0 for every other ASCII byte.
constexpr auto kAsciiWord = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 128; ++c) {
    if (c >= 'a' && c <= 'z') table[c] = char(c);
    if (c >= '0' && c <= '9') table[c] = char(c);
    if (c >= 'A' && c <= 'Z') table[c] = char(c - 'A' + 'a');
  }
  return table;
}();

using unicode::encode_utf8;
using unicode::kMaxLowerBytes;
using unicode::lower_utf8;

size_t utf8_sequence_length(uint8_t lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Decodes one scalar value. Callers promise valid UTF-8; should a malformed
// byte slip through anyway it reads as U+FFFD, a separator, and costs one byte.
char32_t decode_utf8(const uint8_t* p, const uint8_t* end, size_t& len) {
  len = 1;
  const uint8_t b0 = p[0];
  const auto cont = [&](size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    len = 2;
    return char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t c = char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    len = 3;
    return c;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                      char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return 0xFFFD;
    len = 4;
    return c;
  }
  return 0xFFFD;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return kAsciiWord[c] != 0;
  return unicode::is_word_char(c);
}

// The two-byte range U+0080..U+07FF, classified and lower-cased in advance.
struct TwoByteEntry {
  bool word = false;
  bool slow = false;  // mapping too long for `utf8`: ask the seam each time
  uint8_t len = 0;
  char utf8[5] = {};
};
constexpr char32_t kTwoByteFirst = 0x80;
constexpr char32_t kTwoByteEnd = 0x800;

using TwoByteTable = std::array<TwoByteEntry, kTwoByteEnd - kTwoByteFirst>;

const TwoByteTable& two_byte_table() {
  static const TwoByteTable table = [] {
    TwoByteTable t;
    char buf[kMaxLowerBytes];
    for (char32_t c = kTwoByteFirst; c < kTwoByteEnd; ++c) {
      TwoByteEntry& e = t[c - kTwoByteFirst];
      e.word = is_word_char(c);
      if (!e.word) continue;
      const size_t len = lower_utf8(c, buf);
      if (len > sizeof e.utf8) {
        e.slow = true;
        continue;
      }
      e.len = uint8_t(len);
      std::memcpy(e.utf8, buf, len);
    }
    return t;
  }();
  return table;
}

// Collects one token at a time. Its buffer holds plain words, so it is wiped
// when the scan ends.
class TokenBuilder {
 public:
  explicit TokenBuilder(TokenSink& sink) : sink_(sink) {}
  ~TokenBuilder() { secure_wipe(buf_, sizeof buf_); }
  TokenBuilder(const TokenBuilder&) = delete;
  TokenBuilder& operator=(const TokenBuilder&) = delete;

  void push_byte(char c) {
    if (!cut_ && n_ < MAX_TOKEN_BYTES) {
      buf_[n_++] = c;
    } else {
      cut_ = true;
    }
  }

  // Appends lower-cased bytes one code point at a time; the first code point
  // that would pass 64 bytes cuts the token there, so it ends on a character
  // boundary and stays valid UTF-8.
  void push(const char* bytes, size_t len) {
    if (cut_) return;
    if (n_ + len <= MAX_TOKEN_BYTES) {
      std::memcpy(buf_ + n_, bytes, len);
      n_ += len;
      return;
    }
    for (size_t i = 0; i < len;) {
      const size_t k = utf8_sequence_length(uint8_t(bytes[i]));
      if (n_ + k > MAX_TOKEN_BYTES) {
        cut_ = true;
        return;
      }
      std::memcpy(buf_ + n_, bytes + i, k);
      n_ += k;
      i += k;
    }
  }

  void finish() {
    if (n_ == 0) return;
    const std::string_view token(buf_, n_);
    // A cut token is kept as it is: the stop-word test is for whole words.
    if (cut_ || (n_ >= MIN_TOKEN_BYTES && !is_stop_word_in_buffer(buf_, n_))) sink_.token(token);
    n_ = 0;
    cut_ = false;
  }

 private:
  TokenSink& sink_;
  static_assert(MAX_TOKEN_BYTES >= kLongestStopWord);
  char buf_[MAX_TOKEN_BYTES] = {};
  size_t n_ = 0;
  bool cut_ = false;
};

// Grows `s` so that `need` bytes fit, wiping the old buffer instead of leaving
// its words in freed memory.
void reserve_wiped(std::string& s, size_t need) {
  if (need <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(need, 2 * s.capacity()));
  bigger.append(s);
  if (!s.empty()) secure_wipe(s.data(), s.size());
  s.swap(bigger);
}

}  // namespace

bool is_stop_word(std::string_view token) {
  if (token.size() < MIN_TOKEN_BYTES || token.size() > kLongestStopWord) return false;
  return in_stop_table(pack(token));
}

std::span<const std::string_view> stop_words() { return kStopWords; }

void scan_tokens(std::string_view text, TokenSink& sink) {
  const TwoByteTable& two_byte = two_byte_table();
  TokenBuilder token(sink);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* const end = p + text.size();
  char lowered[kMaxLowerBytes];
  while (p < end) {
    const uint8_t b = *p;
    if (b < 0x80) {
      const char c = kAsciiWord[b];
      if (c != 0) {
        token.push_byte(c);
      } else {
        token.finish();
      }
      ++p;
      continue;
    }
    size_t len;
    const char32_t c = decode_utf8(p, end, len);
    p += len;
    if (c < kTwoByteEnd) {
      const TwoByteEntry& e = two_byte[c - kTwoByteFirst];
      if (!e.word) {
        token.finish();
      } else if (!e.slow) {
        token.push(e.utf8, e.len);
      } else {
        token.push(lowered, lower_utf8(c, lowered));
      }
    } else if (is_word_char(c)) {
      token.push(lowered, lower_utf8(c, lowered));
    } else {
      token.finish();
    }
  }
  token.finish();
  secure_wipe(lowered, sizeof lowered);
}

TokenList::TokenList(std::string_view text) {
  // Keeps each token once, as it is first met: a text that repeats a few words
  // costs memory for those few, however long it is. The table holds positions
  // in `spans` (1-based, 0 for a free slot), never words, and is kept at most
  // half full.
  struct Collector final : TokenSink {
    std::string& bytes;
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<uint32_t> table = std::vector<uint32_t>(64);
    explicit Collector(std::string& b) : bytes(b) {}

    std::string_view at(uint32_t slot) const {
      const auto [offset, len] = spans[slot - 1];
      return {bytes.data() + offset, len};
    }
    uint32_t& find(std::string_view t) {
      const size_t mask = table.size() - 1;
      for (size_t i = std::hash<std::string_view>{}(t) & mask;; i = (i + 1) & mask) {
        if (table[i] == 0 || at(table[i]) == t) return table[i];
      }
    }
    void grow() {
      std::vector<uint32_t> old(2 * table.size());
      old.swap(table);
      for (uint32_t slot : old) {
        if (slot != 0) find(at(slot)) = slot;
      }
    }
    void token(std::string_view t) override {
      uint32_t& slot = find(t);
      if (slot != 0) return;  // seen before
      reserve_wiped(bytes, bytes.size() + t.size());
      spans.emplace_back(bytes.size(), t.size());
      bytes.append(t);
      slot = static_cast<uint32_t>(spans.size());
      if (2 * spans.size() > table.size()) grow();
    }
  };
  // Lower-casing rarely grows text, so for the usual texts this is the only
  // allocation; a very long text (a query of repeats) grows as tokens are kept.
  bytes_.reserve(std::min(text.size(), size_t{64} * 1024) + MAX_TOKEN_BYTES);
  Collector collector(bytes_);
  scan_tokens(text, collector);
  views_.reserve(collector.spans.size());
  for (const auto& [offset, len] : collector.spans) views_.emplace_back(bytes_.data() + offset, len);
  std::sort(views_.begin(), views_.end());
}

TokenList::~TokenList() {
  if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
}

std::vector<std::string> tokenize(std::string_view text) {
  const TokenList list(text);
  return std::vector<std::string>(list.tokens().begin(), list.tokens().end());
}

}  // namespace ml
