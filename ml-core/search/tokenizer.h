// Tokenizer shared by indexing and queries: words of Unicode letters and
// numbers, lower-cased one code point at a time (full mapping, no context),
// 2 to 64 UTF-8 bytes, English and Italian stop words removed, sorted by bytes
// and deduplicated.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ml {

inline constexpr size_t MIN_TOKEN_BYTES = 2;
inline constexpr size_t MAX_TOKEN_BYTES = 64;

// `text` must be valid UTF-8.
std::vector<std::string> tokenize(std::string_view text);

bool is_stop_word(std::string_view token);

// The stop words, grouped by byte length.
std::span<const std::string_view> stop_words();

// Receives kept tokens as they are finished, in text order and with repeats.
// The view points into the scanner's own buffer, which is wiped when the scan
// ends, so a sink that keeps a token must copy it.
class TokenSink {
 public:
  virtual void token(std::string_view token) = 0;

 protected:
  ~TokenSink() = default;
};

// The tokens of one text, sorted by bytes and distinct, as views into a buffer
// of its own that is wiped when the list dies: lets the index digest the words
// without leaving copies of them behind.
class TokenList {
 public:
  explicit TokenList(std::string_view text);
  ~TokenList();
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;

  std::span<const std::string_view> tokens() const { return views_; }
  bool empty() const { return views_.empty(); }

 private:
  std::string bytes_;
  std::vector<std::string_view> views_;
};

// The same tokens as `tokenize`, unsorted and not deduplicated, without
// allocating: for callers that do their own deduplication (index rebuilds).
void scan_tokens(std::string_view text, TokenSink& sink);

}  // namespace ml
