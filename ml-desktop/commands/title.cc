// The title rule, step by step as the page applies it to its (UTF-16) text:
// the first line holding anything but white space, lower-cased as a whole
// (a capital sigma at the end of a word becomes final sigma), every code point
// that is neither a letter, a number nor white space turned into a space, the
// words split at white space, stop words skipped when four others remain, and
// the first code point of the result upper-cased.
#include "ml-desktop/commands/title.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"
#include "crypto/wipe.h"
#include "search/unicode_props.h"

namespace ml::desktop {
namespace {

constexpr std::string_view kEmpty = "(empty)";

constexpr std::array<std::string_view, 143> kStopWords = {
    "a", "an", "the", "and", "or", "but", "if", "then", "else", "of", "to", "in", "on", "at", "by", "for", "with",
    "from", "as", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does", "did",
    "will", "would", "could", "should", "may", "might", "must", "can", "this", "that", "these", "those", "i",
    "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its", "our",
    "their", "so", "very", "just", "also", "too", "not", "no", "yes", "there", "here", "when", "where", "why",
    "how", "what", "which", "who", "whom", "il", "lo", "la", "gli", "le", "un", "uno", "una", "e", "ed", "o",
    "od", "ma", "se", "di", "da", "con", "su", "per", "tra", "fra", "che", "chi", "cui", "non", "ne", "del",
    "della", "dei", "delle", "al", "alla", "ai", "alle", "dal", "dalla", "dai", "dalle", "nel", "nella", "nei",
    "nelle", "sul", "sulla", "sui", "sulle", "questo", "questa", "questi", "queste", "quello", "quella",
    "quelli", "quelle", "sono", "era", "erano", "essere", "avere", "ha", "hanno", "aveva", "avevano"};

bool is_stop_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words(kStopWords.begin(), kStopWords.end());
  return words.contains(w);
}

// The page's white space (\s): WhiteSpace and LineTerminator of its script language.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of valid UTF-8 text at `i`, which moves past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// The code points of a line, decoded as far as they are asked for: a title
// needs its first words only.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) { decoded_.reserve(std::min<size_t>(text.size(), 256)); }
  // Whether there is a code point at `i`.
  bool has(size_t i) {
    while (decoded_.size() <= i && at_ < text_.size()) decoded_.push_back(next_code_point(text_, at_));
    return i < decoded_.size();
  }
  char32_t operator[](size_t i) const { return decoded_[i]; }  // after has(i)

 private:
  std::string_view text_;
  size_t at_ = 0;
  std::vector<char32_t> decoded_;
};

void append(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, unicode::encode_utf8(c, buf));
}

constexpr char32_t kCapitalSigma = 0x03A3, kFinalSigma = 0x03C2;

// Whether the capital sigma at `i` ends a word: a cased letter before it and
// none after it, case-ignorable code points skipped on both sides.
bool final_sigma(CodePoints& line, size_t i) {
  size_t before = i;
  while (before > 0 && unicode::is_case_ignorable(line[before - 1])) --before;
  if (before == 0 || !unicode::is_cased(line[before - 1])) return false;
  size_t after = i + 1;
  while (line.has(after) && unicode::is_case_ignorable(line[after])) ++after;
  return !line.has(after) || !unicode::is_cased(line[after]);
}

bool is_word_part(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return !is_space(c) && unicode::is_letter_or_number(c);
}

// The words of a line lower-cased, in order, up to the point where four of
// them are no stop words: no word after that can change the title.
class Words {
 public:
  Words() { words_.reserve(16); }
  void add(char32_t c) {
    if (is_word_part(c)) {
      append(word_, c);
    } else {
      end_word();
    }
  }
  void end_word() {
    if (word_.empty()) return;
    if (!is_stop_word(word_)) significant_.push_back(words_.size());
    words_.push_back(std::move(word_));
    word_.clear();
  }
  bool enough() const { return significant_.size() >= 4; }

  // The title's words, joined by spaces: four that are no stop words when
  // there are, else the first four.
  std::string chosen() const {
    std::string joined;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = enough() ? significant_[k] : k;
      if (at >= words_.size()) break;
      if (!joined.empty()) joined += ' ';
      joined += words_[at];
    }
    return joined;
  }

 private:
  std::string word_;
  std::vector<std::string> words_;
  std::vector<size_t> significant_;
};

// The first line of `text` that holds anything but white space, as valid
// UTF-8 (ill-formed sequences replaced, in `lossy`); empty when there is none.
std::string_view first_filled_line(std::string_view text, std::string& lossy) {
  // A line feed is never part of a longer sequence, so each line reads alone.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!is_valid_utf8(as_bytes(line))) {
      lossy = utf8_lossy(as_bytes(line));
      line = lossy;
    }
    for (size_t i = 0; i < line.size();) {
      if (!is_space(next_code_point(line, i))) return line;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string note_title(ByteView payload) {
  std::string lossy;
  const std::string_view line_text = first_filled_line(as_chars(payload), lossy);
  if (line_text.empty()) return std::string(kEmpty);

  // Lower-cased as a whole line: a sigma is final by its neighbours.
  CodePoints line(line_text);
  Words words;
  char buf[unicode::kMaxLowerBytes];
  for (size_t i = 0; line.has(i) && !words.enough(); ++i) {
    const char32_t c = line[i];
    if (c < 0x80) {
      words.add(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c == kCapitalSigma && final_sigma(line, i)) {
      words.add(kFinalSigma);
    } else {
      const std::string_view lowered(buf, unicode::lower_utf8(c, buf));
      for (size_t k = 0; k < lowered.size();) words.add(next_code_point(lowered, k));
    }
  }
  words.end_word();
  const std::string joined = words.chosen();
  if (joined.empty()) return std::string(kEmpty);

  size_t after_first = 0;
  const char32_t first = next_code_point(joined, after_first);
  std::string title(buf, unicode::upper_utf8(first, buf));
  return title + joined.substr(after_first);
}

const std::string& TitleCache::title(uint64_t changes, const Record& record) {
  if (changes != changes_) {
    clear();
    changes_ = changes;
  }
  auto [it, fresh] = titles_.try_emplace(record.id);
  if (fresh) it->second = note_title(record.payload);
  return it->second;
}

void TitleCache::clear() {
  for (auto& [id, title] : titles_) secure_wipe(title.data(), title.size());
  titles_.clear();
}

}  // namespace ml::desktop
