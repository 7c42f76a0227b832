/*
 * Checks named example blocks in a documentation file against text that code produces, and builds
 * labelled hex dumps for such examples. doc_path finds the file, read_text loads it, find_block
 * locates each block between its opening and closing markers, and fenced wraps the expected text
 * in a text fence. check_doc_examples reports each block that differs, or rewrites the blocks and
 * saves the file once when ML_UPDATE_DOCS is "1". MarkedDump::field labels consecutive byte
 * ranges, and str aborts unless every byte was labelled.
 */
#include "testing/doc_examples.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace ml::testing {
namespace {

// Bytes per dump line. An all-zero field of at least twice this size collapses to a single summary
// line.
constexpr size_t kPerLine = 16;
constexpr std::string_view kOpen = "<!-- example:";
constexpr std::string_view kOpenEnd = " -->\n";
constexpr std::string_view kClose = "<!-- /example -->";

// The document below ML_TEST_SOURCE_DIR. Where a test runs without it (the
// desktop layer's tests are started through a session wrapper), below the
// nearest folder that has it above this source file or above the working
// directory (a build folder inside the source tree).
std::string doc_path(const std::string& relative_path) {
  if (const char* root = std::getenv("ML_TEST_SOURCE_DIR")) return std::string(root) + "/" + relative_path;
  std::error_code ec;
  for (std::filesystem::path start : {std::filesystem::absolute(__FILE__, ec).parent_path(),
                                      std::filesystem::current_path(ec)}) {
    for (std::filesystem::path dir = start; !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / relative_path, ec)) return (dir / relative_path).string();
      // parent_path of a root returns the root itself, so without this check the walk would never
      // end.
      if (dir == dir.parent_path()) break;
    }
  }
  // Fallback: if nothing matched, reading this path usually fails and the caller reports that the
  // file cannot be read.
  return relative_path;
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Where the content of block `name` lies in `doc`: [begin, end), or npos.
std::pair<size_t, size_t> find_block(const std::string& doc, const std::string& name) {
  const std::string open = std::string(kOpen) + name + std::string(kOpenEnd);
  const size_t at = doc.find(open);
  if (at == std::string::npos) return {std::string::npos, std::string::npos};
  const size_t begin = at + open.size();
  // end is npos when the closing marker is missing. The caller checks both offsets.
  const size_t end = doc.find(kClose, begin);
  return {begin, end};
}

std::string fenced(const std::string& example) {
  std::string out = "```text\n" + example;
  // Makes sure the closing fence starts on its own line even when the example has no final
  // newline.
  if (!out.ends_with('\n')) out += '\n';
  return out + "```\n";
}

}  // namespace

MarkedDump& MarkedDump::field(size_t size, const std::string& name) {
  if (size > remaining()) {
    std::fprintf(stderr, "MarkedDump: field %s of %zu bytes runs past the end\n", name.c_str(), size);
    std::abort();
  }
  const uint8_t* p = bytes_.data() + at_;
  // Example with kPerLine 16: a 32-byte all-zero field prints one line reading "(32 zero bytes)",
  // while a 31-byte zero field prints two hex lines.
  bool zeros = size >= 2 * kPerLine;
  for (size_t i = 0; zeros && i < size; ++i) zeros = p[i] == 0;
  char line[160];
  if (zeros) {
    const std::string hex = "(" + std::to_string(size) + " zero bytes)";
    std::snprintf(line, sizeof line, "%6zu  %-48s  %-16s  %s\n", at_, hex.c_str(), "", name.c_str());
    out_ += line;
  } else {
    // The size == 0 condition still prints one line carrying the name with empty hex, and the
    // break below ends it.
    for (size_t done = 0; done < size || size == 0; done += kPerLine) {
      std::string hex;
      std::string text;
      for (size_t i = done; i < size && i < done + kPerLine; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", p[i]);
        hex += b;
        text += (p[i] >= 0x20 && p[i] < 0x7f) ? char(p[i]) : '.';
      }
      std::snprintf(line, sizeof line, "%6zu  %-48s  %-16s  %s\n", at_ + done, hex.c_str(), text.c_str(),
                    done == 0 ? name.c_str() : "");
      std::string l = line;
      while (l.size() > 1 && l[l.size() - 2] == ' ') l.erase(l.size() - 2, 1);
      out_ += l;
      if (size == 0) break;
    }
  }
  // The next field starts where this one ended, so the fields tile the buffer in order.
  at_ += size;
  return *this;
}

std::string MarkedDump::str() const {
  // Aborting here keeps a dump with unlabelled trailing bytes from being compared at all.
  if (remaining() != 0) {
    std::fprintf(stderr, "MarkedDump: %zu bytes left unmarked\n", remaining());
    std::abort();
  }
  return out_;
}

// Cuts text into pieces of width characters, each followed by a newline. For example, "abcdefghij"
// at width 4 becomes "abcd\nefgh\nij\n".
std::string wrapped(std::string_view text, size_t width) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += width) {
    out.append(text.substr(at, width));
    out += '\n';
  }
  return out;
}

std::vector<std::string> check_doc_examples(const std::string& relative_path,
                                            const std::map<std::string, std::string>& examples) {
  const std::string path = doc_path(relative_path);
  std::string doc;
  if (!read_text(path, doc)) return {"cannot read " + path + " (is ML_TEST_SOURCE_DIR set?)"};
  const bool update = [] {
    const char* v = std::getenv("ML_UPDATE_DOCS");
    return v != nullptr && std::string_view(v) == "1";
  }();

  std::vector<std::string> problems;
  bool changed = false;
  for (const auto& [name, example] : examples) {
    const auto [begin, end] = find_block(doc, name);
    if (begin == std::string::npos || end == std::string::npos) {
      problems.push_back(relative_path + " has no block \"" + std::string(kOpen) + name + " -->\" … \"" +
                         std::string(kClose) + "\"");
      continue;
    }
    const std::string want = fenced(example);
    // The comparison is exact, so a difference in whitespace or the trailing newline also counts.
    if (doc.compare(begin, end - begin, want) == 0) continue;
    if (update) {
      // Each block is located afresh in the current doc, so a length change here does not upset
      // the offsets of later blocks.
      doc.replace(begin, end - begin, want);
      changed = true;
    } else {
      problems.push_back("example \"" + name + "\" in " + relative_path +
                         " differs from what the writers produce (ML_UPDATE_DOCS=1 rewrites it); now:\n" + want);
    }
  }
  // The file is written only once, after all replacements, and only if something changed.
  if (changed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << doc;
    if (!out) problems.push_back("cannot write " + path);
  }
  return problems;
}

std::vector<std::string> doc_example_names(const std::string& relative_path) {
  std::string doc;
  std::vector<std::string> names;
  if (!read_text(doc_path(relative_path), doc)) return names;
  // Searching from at + 1 moves past the current marker. A name runs up to " -->", and a marker
  // with no end stops the listing.
  for (size_t at = doc.find(kOpen); at != std::string::npos; at = doc.find(kOpen, at + 1)) {
    const size_t begin = at + kOpen.size();
    const size_t end = doc.find(" -->", begin);
    if (end == std::string::npos) break;
    names.push_back(doc.substr(begin, end - begin));
  }
  return names;
}

}  // namespace ml::testing
