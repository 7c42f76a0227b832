// The title rule, step by step as the page applies it to its (UTF-16) text:
// the first line holding anything but white space, lower-cased as a whole
// (a capital sigma at the end of a word becomes final sigma), every code point
// that is neither a letter, a number nor white space turned into a space, the
// words split at white space, stop words skipped when four others remain, and
// the first code point of the result upper-cased.
#include "ml-desktop/commands/title.h"

#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"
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

// The code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

void append(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, unicode::encode_utf8(c, buf));
}

constexpr char32_t kCapitalSigma = 0x03A3, kFinalSigma = 0x03C2;

// Whether the capital sigma at `i` ends a word: a cased letter before it and
// none after it, case-ignorable code points skipped on both sides.
bool final_sigma(const std::vector<char32_t>& line, size_t i) {
  size_t before = i;
  while (before > 0 && unicode::is_case_ignorable(line[before - 1])) --before;
  if (before == 0 || !unicode::is_cased(line[before - 1])) return false;
  size_t after = i + 1;
  while (after < line.size() && unicode::is_case_ignorable(line[after])) ++after;
  return after == line.size() || !unicode::is_cased(line[after]);
}

std::string lower_line(const std::vector<char32_t>& line) {
  std::string out;
  char buf[unicode::kMaxLowerBytes];
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == kCapitalSigma && final_sigma(line, i)) {
      append(out, kFinalSigma);
    } else {
      out.append(buf, unicode::lower_utf8(line[i], buf));
    }
  }
  return out;
}

}  // namespace

std::string note_title(ByteView payload) {
  const std::string_view bytes = as_chars(payload);
  std::vector<char32_t> line;
  bool found = false;
  // A line feed is never part of a longer sequence, so each line reads alone.
  for (size_t start = 0; start <= bytes.size() && !found;) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    line = code_points(utf8_lossy(as_bytes(bytes.substr(start, end - start))));
    for (char32_t c : line) found |= !is_space(c);
    start = end + 1;
  }
  if (!found) return std::string(kEmpty);

  std::vector<std::string> words(1);
  for (char32_t c : code_points(lower_line(line))) {
    if (is_space(c) || !unicode::is_letter_or_number(c)) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      append(words.back(), c);
    }
  }
  if (words.back().empty()) words.pop_back();
  if (words.empty()) return std::string(kEmpty);

  std::vector<const std::string*> significant;
  for (const std::string& w : words)
    if (!is_stop_word(w)) significant.push_back(&w);
  std::vector<const std::string*> chosen;
  if (significant.size() >= 4) {
    chosen.assign(significant.begin(), significant.begin() + 4);
  } else {
    for (size_t i = 0; i < words.size() && i < 4; ++i) chosen.push_back(&words[i]);
  }

  std::string joined;
  for (const std::string* w : chosen) {
    if (!joined.empty()) joined += ' ';
    joined += *w;
  }
  const char32_t first = code_points(joined).front();
  char buf[unicode::kMaxLowerBytes];
  std::string title(buf, unicode::upper_utf8(first, buf));
  return title + joined.substr(unicode::encode_utf8(first, buf));
}

}  // namespace ml::desktop
