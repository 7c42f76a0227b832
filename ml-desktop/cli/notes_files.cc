// export-notes and import-notes: note texts to and from a folder of plain files.
#include "ml-desktop/cli/notes_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "base/utf8.h"
#include "ml-desktop/cli/sha256.h"
#include "ml-desktop/cli/terminal.h"
#include "storage/database.h"
#include "storage/record.h"

namespace ml::desktop {
namespace {

// --- UTF-8 of text known to be valid ------------------------------------------

// The code point starting at s[i]; `i` moves past it. `s` must be valid UTF-8.
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return uint32_t(uint8_t(s[i + k])); };
  uint32_t c;
  size_t len;
  if (b(0) < 0x80) {
    c = b(0), len = 1;
  } else if (b(0) < 0xE0) {
    c = (b(0) & 0x1F) << 6 | (b(1) & 0x3F), len = 2;
  } else if (b(0) < 0xF0) {
    c = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), len = 3;
  } else {
    c = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), len = 4;
  }
  i += len;
  return c;
}

void append_code_point(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | c >> 6);
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | c >> 12);
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | c >> 18);
    out += char(0x80 | (c >> 12 & 0x3F));
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// --- names --------------------------------------------------------------------

bool is_blank(std::string_view line) { return trim_unicode_whitespace(line).empty(); }

// Dots and spaces at either end: a leading dot hides the file (and an import
// would skip it), Windows cuts trailing ones off.
std::string_view strip_dots_and_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Windows opens a device for these names, whatever follows the first dot.
bool is_device_name(std::string_view stem) {
  std::string base(stem.substr(0, stem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
    return true;
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";  // ¹ ² ³
}

// At most MAX_NOTE_NAME_CHARS characters and MAX_NOTE_NAME_BYTES bytes, cut on
// a character boundary, with no dot or space at either end.
std::string cut_to_bounds(std::string_view name) {
  name = strip_dots_and_spaces(name);
  size_t chars = 0, cut = 0;
  for (size_t i = 0; i < name.size() && chars < MAX_NOTE_NAME_CHARS;) {
    next_code_point(name, i);
    if (i > MAX_NOTE_NAME_BYTES) break;
    cut = i;
    ++chars;
  }
  return std::string(strip_dots_and_spaces(name.substr(0, cut)));
}

// --- names compared as file systems compare them ------------------------------

struct NameMapping {
  char32_t from;
  uint16_t offset;  // into kNameMappingData
  uint8_t length;
};
struct CombiningClass {
  char32_t from;
  uint8_t value;
};
#include "name_fold_table.inc"

// The row of a table (sorted by code point) for `c`, if it has one.
template <typename Row, size_t N>
const Row* find_row(const Row (&rows)[N], char32_t c) {
  const Row* it = std::lower_bound(rows, rows + N, c, [](const Row& r, char32_t v) { return r.from < v; });
  return it != rows + N && it->from == c ? it : nullptr;
}

uint8_t combining_class(char32_t c) {
  const CombiningClass* row = find_row(kCombiningClasses, c);
  return row ? row->value : 0;
}

// Appends the canonical decomposition of `c` (NFD of one code point; Hangul
// syllables by the rule of the standard).
void append_decomposed(std::u32string& out, char32_t c) {
  constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
  constexpr char32_t kTCount = 28, kNCount = 21 * kTCount, kSCount = 19 * kNCount;
  if (c >= kSBase && c < kSBase + kSCount) {
    const char32_t s = c - kSBase;
    out += kLBase + s / kNCount;
    out += kVBase + (s % kNCount) / kTCount;
    if (s % kTCount != 0) out += kTBase + s % kTCount;
    return;
  }
  if (const NameMapping* row = find_row(kDecompositions, c)) {
    out.append(kNameMappingData + row->offset, row->length);
  } else {
    out += c;
  }
}

// NFD: every code point decomposed, then each run of combining marks put in
// the canonical order (stable by combining class).
std::u32string decomposed(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) append_decomposed(out, c);
  for (size_t i = 0; i < out.size();) {
    if (combining_class(out[i]) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < out.size() && combining_class(out[end]) != 0) ++end;
    std::stable_sort(out.begin() + i, out.begin() + end,
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = end;
  }
  return out;
}

std::u32string case_folded(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (const NameMapping* row = find_row(kCaseFoldings, c)) {
      out.append(kNameMappingData + row->offset, row->length);
    } else {
      out += c;
    }
  }
  return out;
}

// --- files ----------------------------------------------------------------------

// A "\\?\" path is taken by Windows as it is, so its separator must be its own.
std::string join(const std::string& dir, std::string_view name) {
  const char separator = dir.starts_with("\\\\?\\") ? '\\' : '/';
  std::string path = dir;
  if (path.empty() || (path.back() != '/' && path.back() != separator)) path += separator;
  path += name;
  return path;
}

// The whole of a file of at most `max` bytes, or nothing when it is longer.
// Never reads more than max + 1 bytes, whatever the file claims or becomes.
IoResult<std::optional<Bytes>> read_bounded(File& file, size_t max) {
  ML_ASSIGN_OR_RETURN(uint64_t length, file.length());
  if (length > max) return std::optional<Bytes>();
  // Room for what the file claims and one byte more, which shows a file that
  // grew since; growth is followed up to the bound.
  Bytes content(size_t(length) + 1);
  size_t done = 0;
  for (;;) {
    ML_ASSIGN_OR_RETURN(size_t n, file.read_at(done, content.data() + done, content.size() - done));
    if (n == 0) break;
    done += n;
    if (done > max) return std::optional<Bytes>();
    if (done == content.size()) content.resize(std::min(max + 1, 2 * content.size()));
  }
  content.resize(done);
  return std::optional<Bytes>(std::move(content));
}

std::string hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempNoiseDigits = 16;

// A fresh temporary name beside `name`.
std::string temporary_name_for(Env& env, std::string_view name) {
  uint8_t noise[kTempNoiseDigits / 2];
  env.random_bytes(noise, sizeof noise);
  return std::string(name) + std::string(kTempMarker) + hex(noise);
}

// The name `entry` is a temporary name of, when it has that form.
std::optional<std::string_view> temporary_of(std::string_view entry) {
  const size_t suffix = kTempMarker.size() + kTempNoiseDigits;
  if (entry.size() <= suffix || entry.substr(entry.size() - suffix, kTempMarker.size()) != kTempMarker)
    return std::nullopt;
  for (char c : entry.substr(entry.size() - kTempNoiseDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return entry.substr(0, entry.size() - suffix);
}

// What replace_file_durably leaves of the manifest when cut short. The name is
// hidden and made of the manifest's own, which nobody else writes; note files'
// temporary names, visible and like anyone's, are removed only when the
// manifest lists them.
bool is_manifest_temporary(std::string_view entry) { return temporary_of(entry) == NOTES_MANIFEST_NAME; }

// Files a file manager leaves in any folder it shows: not the user's writing,
// so they do not make a folder "not empty" for a first export.
bool is_file_manager_litter(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "desktop.ini" || lower == "thumbs.db" || lower == ".ds_store";
}

// An entry of an open folder read whole (up to a bound) through its own
// handle, with what the handle says of it.
struct ReadEntry {
  bool missing = false;
  EntryKind kind = EntryKind::Other;
  std::optional<Bytes> content;  // a plain file of at most the bound
  FileInfo info;
};

IoResult<ReadEntry> read_entry(OpenFolder& folder, const std::string& name, size_t max) {
  ReadEntry read;
  IoResult<OpenedEntry> opened = folder.open_entry(name);
  if (!opened) {
    if (opened.error().category() != IoCategory::NotFound) return std::move(opened).error();
    read.missing = true;
    return read;
  }
  read.kind = opened->kind;
  if (opened->kind != EntryKind::File) return read;
  ML_ASSIGN_OR_RETURN(read.info, opened->file->info());
  ML_ASSIGN_OR_RETURN(read.content, read_bounded(*opened->file, max));
  return read;
}

// Another program holding a file without sharing it (Windows) lets go soon,
// as a rule: a few tries over about a second before giving up on it.
template <typename Open>
auto retry_while_in_use(Open&& open) {
  auto result = open();
  for (int tries = 1; tries < 8 && !result && result.error().category() == IoCategory::WouldBlock; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * tries));
    result = open();
  }
  return result;
}

constexpr std::string_view kInUse = "in use by another program";

struct PendingFile {
  std::string name;
  std::string temp;  // its temporary name, listed in the manifest before it is made
  ByteView data;
  int64_t modified_ms = 0;
};

// Asked right before a pending file replaces what its name holds: a reason
// keeps what is there and drops the new file.
using WhyKeep = std::function<IoResult<std::optional<std::string>>(const std::string& name)>;

// Files of one batch in flight at most (and left behind by a crash).
constexpr size_t kWriteBatch = 256;

// Writes each file under its name in `dir` through its temporary file beside
// it: written, given its time, flushed, and only then renamed over the name,
// so that the name holds the old file or the complete new one at every moment.
// A batch's files are all written before the first is flushed: the file
// system can then carry many files' data to the disk in one go (ext4 commits
// them in one journal transaction), where a flush right after each write
// waits for the disk once per file. The folder is not flushed here: the
// caller flushes it once after all the renames. The files `why_keep` gives a
// reason for, and those another program holds, are listed in `kept`. On
// failure the batch's temporary files are removed, best effort; `failed` is
// the path being written.
IoStatus write_files_beside(Env& env, const std::string& dir, const std::vector<PendingFile>& files,
                            const WhyKeep& why_keep, std::vector<KeptFile>& kept, std::string& failed) {
  constexpr int64_t kLimit = INT64_MAX / 1'000'000;
  for (size_t first = 0; first < files.size(); first += kWriteBatch) {
    const size_t last = std::min(files.size(), first + kWriteBatch);
    std::vector<std::string> temps;  // made and not yet renamed or removed
    temps.reserve(last - first);
    IoStatus status = [&]() -> IoStatus {
      for (size_t i = first; i < last; ++i) {
        const PendingFile& f = files[i];
        failed = join(dir, f.name);
        temps.push_back(join(dir, f.temp));
        ML_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.open_file(temps.back()));
        ML_TRY(file->set_length(0));
        for (size_t done = 0; done < f.data.size();) {
          ML_ASSIGN_OR_RETURN(size_t n, file->write_at(done, f.data.data() + done, f.data.size() - done));
          if (n == 0) return IoError::with_message(IoCategory::WriteZero, "failed to write whole buffer");
          done += n;
        }
        ML_TRY(env.set_modified_time(temps.back(), std::clamp(f.modified_ms, -kLimit, kLimit) * 1'000'000));
      }
      for (size_t i = first; i < last; ++i) {
        failed = join(dir, files[i].name);
        ML_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.open_file(temps[i - first]));
        ML_TRY(file->sync());
      }  // each closed before its rename, as some systems require
      for (size_t i = first; i < last; ++i) {
        failed = join(dir, files[i].name);
        ML_ASSIGN_OR_RETURN(std::optional<std::string> reason, why_keep(files[i].name));
        if (!reason) {
          IoStatus renamed = retry_while_in_use([&] { return env.rename_file(temps[i - first], failed); });
          if (!renamed && renamed.error().category() != IoCategory::WouldBlock) return renamed;
          if (!renamed) reason = kInUse;
        }
        if (reason) {
          ML_TRY(env.remove_file(temps[i - first]));
          kept.push_back({files[i].name, std::move(*reason)});
        }
        temps[i - first].clear();
      }
      return {};
    }();
    if (!status.ok()) {
      for (const std::string& temp : temps)
        if (!temp.empty()) (void)env.remove_file(temp);
      return status;
    }
  }
  return {};
}

// --- the manifest -------------------------------------------------------------
//
// A JSON object:
//   {"format": "marrowlark-notes", "version": 1,
//    "files": [{"name": "<file>.md", "id": <note id>, "updated_at": <ms>, "sha256": "<hex of the text>"}, …],
//    "temporaries": ["<file>.md.tmp-<16 hex digits>", …]}
// A name may appear more than once while a run is under way (see
// export_notes_to_folder): each entry is a content the file may hold.
// "temporaries", present only while a run is under way, names the temporary
// files that run may make; a manifest without it lists none.

constexpr std::string_view kManifestFormat = "marrowlark-notes";
constexpr int kManifestVersion = 1;
// Far above 10,000 notes' entries (about 150 bytes each); bounds the read.
constexpr size_t kMaxManifestBytes = 64u << 20;

struct ManifestEntry {
  std::string name;
  uint64_t id = 0;
  int64_t updated_at = 0;
  std::string sha256;

  auto operator<=>(const ManifestEntry&) const = default;
};

struct Manifest {
  std::vector<ManifestEntry> files;
  std::vector<std::string> temporaries;
};

// A name this command could have written: anything else in a manifest (a path,
// a hidden name) is damage or forgery, and must never be removed or written.
bool is_note_file_name(std::string_view name) {
  return name.size() > 3 && name.size() <= 255 && name.ends_with(".md") && name.front() != '.' &&
         name.find_first_of("/\\:*?\"<>|") == std::string_view::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return uint8_t(c) < 0x20; }) &&
         is_valid_utf8(as_bytes(name));
}

std::string write_manifest(const std::vector<ManifestEntry>& entries,
                           const std::vector<std::string>& temporaries = {}) {
  Json files = Json::array();
  for (const ManifestEntry& e : entries)
    files.push_back(Json{{"name", e.name}, {"id", e.id}, {"updated_at", e.updated_at}, {"sha256", e.sha256}});
  Json doc{{"format", kManifestFormat}, {"version", kManifestVersion}, {"files", std::move(files)}};
  if (!temporaries.empty()) doc["temporaries"] = temporaries;
  return doc.dump(1) + "\n";
}

std::optional<Manifest> parse_manifest(ByteView text) {
  const Json doc = Json::parse(as_chars(text), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.value("format", "") != kManifestFormat || !doc.contains("version") ||
      doc["version"] != kManifestVersion || !doc.contains("files") || !doc["files"].is_array())
    return std::nullopt;
  Manifest manifest;
  for (const Json& f : doc["files"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("id") ||
        !f["id"].is_number_unsigned() || !f.contains("updated_at") || !f["updated_at"].is_number_integer() ||
        !f.contains("sha256") || !f["sha256"].is_string())
      return std::nullopt;
    ManifestEntry e{f["name"].get<std::string>(), f["id"].get<uint64_t>(), f["updated_at"].get<int64_t>(),
                    f["sha256"].get<std::string>()};
    if (!is_note_file_name(e.name) || e.sha256.size() != 64) return std::nullopt;
    manifest.files.push_back(std::move(e));
  }
  if (doc.contains("temporaries")) {
    if (!doc["temporaries"].is_array()) return std::nullopt;
    for (const Json& t : doc["temporaries"]) {
      if (!t.is_string()) return std::nullopt;
      std::string name = t.get<std::string>();
      const auto of = temporary_of(name);
      if (!of || !is_note_file_name(*of)) return std::nullopt;
      manifest.temporaries.push_back(std::move(name));
    }
  }
  return manifest;
}

std::string refusal(const std::string& dir, const std::vector<std::string>& problems) {
  constexpr size_t kShown = 20;
  std::string message = "refusing to export into " + dir + ", nothing was written:";
  for (size_t i = 0; i < problems.size() && i < kShown; ++i) message += "\n  " + problems[i];
  if (problems.size() > kShown) message += "\n  … and " + std::to_string(problems.size() - kShown) + " more";
  message += "\nmove these files out of the folder, or export into an empty or new folder";
  return message;
}

bool has_note_extension(std::string_view name) {
  const auto ends_with_folded = [&](std::string_view ext) {
    if (name.size() <= ext.size()) return false;
    std::string tail(name.substr(name.size() - ext.size()));
    for (char& c : tail) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ext;
  };
  return ends_with_folded(".md") || ends_with_folded(".txt");
}

}  // namespace

// --- names ----------------------------------------------------------------------

std::string note_name_stem(ByteView text, uint64_t id) {
  std::string_view all = as_chars(text);
  if (all.starts_with("\xEF\xBB\xBF")) all.remove_prefix(3);  // a byte-order mark
  std::string_view raw_line;
  for (size_t pos = 0; pos <= all.size();) {
    const size_t end = std::min(all.find('\n', pos), all.size());
    raw_line = all.substr(pos, end - pos);
    pos = end + 1;
    // Non-UTF-8 bytes are kept for the check: they are not blank.
    if (!is_blank(utf8_lossy(as_bytes(raw_line)))) break;
    raw_line = {};
  }
  const std::string lossy = utf8_lossy(as_bytes(raw_line));
  std::string_view line = trim_unicode_whitespace(lossy);
  // A Markdown heading names the note without its marker.
  if (size_t hashes = line.find_first_not_of('#'); hashes > 0 && hashes <= 6 && hashes < line.size() &&
                                                   (line[hashes] == ' ' || line[hashes] == '\t')) {
    line = trim_unicode_whitespace(line.substr(hashes));
  }

  std::string safe;
  for (size_t i = 0; i < line.size();) {
    const uint32_t c = next_code_point(line, i);
    if (c == 0xFEFF) continue;  // a byte-order mark: invisible, nothing of the title
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      safe += ' ';
    } else if (c < 0x80 && std::string_view("/\\:*?\"<>|").find(char(c)) != std::string_view::npos) {
      safe += '_';
    } else {
      append_code_point(safe, c);
    }
  }
  std::string stem = cut_to_bounds(safe);
  // After the cut, which may have made one ("CON" and spaces, then more text).
  if (is_device_name(stem)) stem = cut_to_bounds("_" + stem);
  if (stem.empty()) stem = "note-" + std::to_string(id);
  return stem;
}

// The Unicode standard's canonical caseless match: NFD(fold(NFD(name))), so
// that names equal after normalization and full case folding are equal here;
// the second decomposition takes apart what folding leaves composed.
std::string fold_name_case(std::string_view name) {
  const std::string valid = utf8_lossy(as_bytes(name));
  std::u32string code_points;
  code_points.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) code_points += char32_t(next_code_point(valid, i));
  std::string folded;
  folded.reserve(name.size());
  for (char32_t c : decomposed(case_folded(decomposed(code_points)))) append_code_point(folded, c);
  return folded;
}

std::vector<std::string> note_file_names(const std::vector<ExportedNote>& notes) {
  std::vector<std::string> names;
  names.reserve(notes.size());
  std::unordered_set<std::string> taken;  // folded
  for (const ExportedNote& note : notes) {
    const std::string stem = note_name_stem(note.text, note.id);
    std::string name = stem + ".md";
    for (uint64_t n = 2; !taken.insert(fold_name_case(name)).second; ++n)
      name = stem + " (" + std::to_string(n) + ").md";
    names.push_back(std::move(name));
  }
  return names;
}

std::string text_digest(ByteView text) {
  const std::array<uint8_t, 32> d = sha256(text);
  return std::string(d.begin(), d.end());
}

std::string text_digest_hex(ByteView text) { return hex(as_bytes(text_digest(text))); }

// --- export ---------------------------------------------------------------------

CmdResult<ExportSummary> export_notes_to_folder(Env& env, const std::string& dir,
                                                const std::vector<ExportedNote>& notes) {
  const auto io_failure = [&](const std::string& what, const IoError& e) {
    return "export-notes: " + what + ": " + e.to_string();
  };

  // What is there, read through the folder's handle from here on.
  auto opened = env.open_folder(dir);
  if (!opened && opened.error().category() == IoCategory::NotFound) {
    if (auto made = env.create_dir_all(dir); !made) return io_failure("cannot create folder " + dir, made.error());
    opened = env.open_folder(dir);
  }
  if (!opened) return io_failure("cannot read folder " + dir, opened.error());
  OpenFolder& folder = **opened;
  std::map<std::string, EntryKind> listing;
  if (auto listed = folder.list(); listed.ok()) {
    for (DirEntry& e : *listed) listing.emplace(std::move(e.name), e.kind);
  } else {
    return io_failure("cannot read folder " + dir, listed.error());
  }

  const std::string manifest_name(NOTES_MANIFEST_NAME);
  const std::string manifest_path = join(dir, NOTES_MANIFEST_NAME);
  Manifest old;
  const bool has_manifest = listing.contains(manifest_name);
  if (has_manifest) {
    auto read = read_entry(folder, manifest_name, kMaxManifestBytes);
    if (!read) return io_failure("cannot read " + manifest_path, read.error());
    if (!read->missing && read->kind != EntryKind::File)
      return refusal(dir, {manifest_name + ": not a plain file"});
    auto parsed = read->content ? parse_manifest(*read->content) : std::nullopt;
    if (!parsed) return refusal(dir, {manifest_name + ": not a manifest export-notes can read"});
    old = std::move(*parsed);
  }
  // Name -> the entries (contents) the manifest allows it.
  std::map<std::string, std::vector<const ManifestEntry*>> ours;
  for (const ManifestEntry& e : old.files) ours[e.name].push_back(&e);
  const std::set<std::string> old_temporaries(old.temporaries.begin(), old.temporaries.end());

  const std::vector<std::string> names = note_file_names(notes);
  std::set<std::string> target_names(names.begin(), names.end());
  std::set<std::string> target_folded;
  for (const std::string& n : names) target_folded.insert(fold_name_case(n));

  // Every refusal is found before anything is written.
  std::vector<std::string> problems;
  std::vector<std::string> leftovers;  // temporary files of an interrupted run
  for (const auto& [name, kind] : listing) {
    if (name == NOTES_MANIFEST_NAME || ours.contains(name)) continue;
    if (kind == EntryKind::File && (old_temporaries.contains(name) || is_manifest_temporary(name))) {
      leftovers.push_back(name);
      continue;
    }
    if (!has_manifest) {
      if (is_file_manager_litter(name)) continue;
      problems.push_back(name + ": the folder is not empty and export-notes did not write it (it holds no " +
                         manifest_name + ")");
      return refusal(dir, problems);
    }
    if (target_folded.contains(fold_name_case(name)))
      problems.push_back(name + ": not written by export-notes, and a note's file would take its name");
  }
  // Name -> what it held when checked: its digest, and size and time as its handle gave them.
  struct Seen {
    std::string digest;
    FileInfo info;
  };
  std::map<std::string, Seen> on_disk;
  for (const auto& [name, allowed] : ours) {
    if (!listing.contains(name)) continue;  // gone: a note's file is simply written anew
    auto read = retry_while_in_use([&] { return read_entry(folder, name, MAX_PAYLOAD_LEN); });
    if (!read && read.error().category() == IoCategory::WouldBlock) {
      problems.push_back(name + ": " + std::string(kInUse));
      continue;
    }
    if (!read) return io_failure("cannot read " + join(dir, name), read.error());
    if (read->missing) continue;
    if (read->kind != EntryKind::File) {
      problems.push_back(name + ": replaced by something that is not a plain file since export-notes wrote it");
      continue;
    }
    const std::string digest = read->content ? text_digest_hex(*read->content) : std::string();
    if (std::none_of(allowed.begin(), allowed.end(), [&](const ManifestEntry* e) { return e->sha256 == digest; })) {
      problems.push_back(name + ": changed since export-notes wrote it");
      continue;
    }
    on_disk[name] = Seen{digest, read->info};
  }
  if (!problems.empty()) return refusal(dir, problems);

  // The plan.
  std::vector<ManifestEntry> next;
  next.reserve(notes.size());
  std::vector<size_t> to_write;
  for (size_t i = 0; i < notes.size(); ++i) {
    ManifestEntry e{names[i], notes[i].id, notes[i].updated_at, text_digest_hex(notes[i].text)};
    const auto disk = on_disk.find(e.name);
    const auto known = ours.find(e.name);
    const bool current = disk != on_disk.end() && disk->second.digest == e.sha256 && known != ours.end() &&
                         std::any_of(known->second.begin(), known->second.end(),
                                     [&](const ManifestEntry* k) { return *k == e; });
    if (!current) to_write.push_back(i);
    next.push_back(std::move(e));
  }
  std::vector<std::string> to_remove;
  for (const auto& [name, seen] : on_disk)
    if (!target_names.contains(name)) to_remove.push_back(name);

  ExportSummary summary{notes.size(), to_write.size(), to_remove.size(), 0, {}};
  std::vector<ManifestEntry> sorted_old = old.files, sorted_next = next;
  std::sort(sorted_old.begin(), sorted_old.end());
  std::sort(sorted_next.begin(), sorted_next.end());
  if (has_manifest && to_write.empty() && to_remove.empty() && leftovers.empty() && sorted_old == sorted_next)
    return summary;

  std::vector<PendingFile> pending;
  pending.reserve(to_write.size());
  std::vector<std::string> temporaries;
  for (size_t i : to_write) {
    pending.push_back({names[i], temporary_name_for(env, names[i]), notes[i].text, notes[i].updated_at});
    temporaries.push_back(pending.back().temp);
  }

  // 1. The union, so that whatever a crash leaves is listed, temporary files included.
  std::vector<ManifestEntry> both;
  std::set_union(sorted_old.begin(), sorted_old.end(), sorted_next.begin(), sorted_next.end(),
                 std::back_inserter(both));
  if (!has_manifest || both != sorted_old || !temporaries.empty()) {
    if (auto s = replace_file_durably(env, manifest_path, as_bytes(write_manifest(both, temporaries))); !s)
      return io_failure("cannot write " + manifest_path, s.error());
  }

  // A file is replaced or removed only while it still holds what was checked
  // (the same size, time and content, on its own handle), and a name that was
  // free is taken only while it still is: someone may be editing the folder
  // while this runs, and their change is kept, not overwritten. A file another
  // program holds (Windows) is kept too, once it has had a moment to let go.
  const auto why_keep = [&](const std::string& name) -> IoResult<std::optional<std::string>> {
    auto now = retry_while_in_use([&] { return read_entry(folder, name, MAX_PAYLOAD_LEN); });
    if (!now && now.error().category() == IoCategory::WouldBlock) return std::optional<std::string>(kInUse);
    if (!now) return std::move(now).error();
    const auto seen = on_disk.find(name);
    const bool as_seen = seen == on_disk.end()
                             ? now->missing
                             : now->missing || (now->kind == EntryKind::File && now->info == seen->second.info &&
                                                now->content && text_digest_hex(*now->content) == seen->second.digest);
    if (as_seen) return std::optional<std::string>();
    return std::optional<std::string>("changed while export-notes ran");
  };

  // 2. Removals first: on a system that folds case, a note's new file may
  // share its name with a file being removed.
  for (const std::string& name : leftovers)
    if (auto s = env.remove_file(join(dir, name)); !s) return io_failure("cannot remove " + join(dir, name), s.error());
  std::vector<KeptFile> kept;
  for (const std::string& name : to_remove) {
    auto reason = why_keep(name);
    if (!reason) return io_failure("cannot read " + join(dir, name), reason.error());
    if (!*reason) {
      IoStatus removed = retry_while_in_use([&] { return env.remove_file(join(dir, name)); });
      if (removed || removed.error().category() == IoCategory::NotFound) continue;
      if (removed.error().category() != IoCategory::WouldBlock)
        return io_failure("cannot remove " + join(dir, name), removed.error());
      *reason = kInUse;
    }
    kept.push_back({name, std::move(**reason)});
  }
  const size_t kept_removals = kept.size();
  std::string failed;
  if (auto s = write_files_beside(env, dir, pending, why_keep, kept, failed); !s)
    return io_failure("cannot write " + failed, s.error());
  if (auto s = env.sync_dir(dir); !s) return io_failure("cannot flush folder " + dir, s.error());
  std::set<std::string> kept_names;
  for (const KeptFile& k : kept) kept_names.insert(k.name);

  // 3. The new state alone; a kept file keeps what the old manifest said of
  // it, so that the next export names it as changed.
  std::vector<ManifestEntry> final_entries;
  for (ManifestEntry& e : next)
    if (!kept_names.contains(e.name)) final_entries.push_back(std::move(e));
  for (const ManifestEntry& e : old.files)
    if (kept_names.contains(e.name)) final_entries.push_back(e);
  if (auto s = replace_file_durably(env, manifest_path, as_bytes(write_manifest(final_entries))); !s)
    return io_failure("cannot write " + manifest_path, s.error());
  summary.not_written = kept.size() - kept_removals;
  summary.written -= summary.not_written;
  summary.removed -= kept_removals;
  summary.kept = std::move(kept);
  return summary;
}

// --- import ---------------------------------------------------------------------

namespace {

constexpr uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};

bool starts_with_bytes(ByteView text, std::initializer_list<uint8_t> prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

std::string unreadable_reason(const IoError& e) {
  if (e.category() == IoCategory::WouldBlock) return std::string(kInUse) + ": " + e.to_string();
  return "unreadable: " + e.to_string();
}

}  // namespace

CmdResult<FolderNotes> read_notes_folder(Env& env, const std::string& dir,
                                         const std::unordered_set<std::string>& present,
                                         const std::function<void(size_t)>& progress) {
  FolderNotes result;
  std::unordered_set<std::string> brought;  // digests of the texts taken so far
  size_t files_read = 0;

  const auto take_text = [&](const std::string& path, Bytes text) {
    if (starts_with_bytes(text, {0xFF, 0xFE}) || starts_with_bytes(text, {0xFE, 0xFF}))
      return result.refused.push_back({path, "UTF-16, not UTF-8 (save it as UTF-8)"});
    if (starts_with_bytes(text, {kUtf8Mark[0], kUtf8Mark[1], kUtf8Mark[2]}))
      text.erase(text.begin(), text.begin() + sizeof kUtf8Mark);
    if (std::find(text.begin(), text.end(), uint8_t(0)) != text.end())
      return result.refused.push_back({path, "holds NUL bytes"});
    if (auto bad = utf8_error_text(text)) return result.refused.push_back({path, "not UTF-8 (" + *bad + ")"});
    std::string digest = text_digest(text);
    if (present.contains(digest) || !brought.insert(std::move(digest)).second) {
      ++result.already_present;
      return;
    }
    result.texts.push_back(std::move(text));
  };
  const auto read_file = [&](File& file, const std::string& path) {
    auto content = read_bounded(file, MAX_PAYLOAD_LEN);
    if (!content) return result.refused.push_back({path, unreadable_reason(content.error())});
    if (!*content) {
      return result.refused.push_back(
          {path, "longer than " + std::to_string(MAX_PAYLOAD_LEN) + " bytes, the longest a note can be"});
    }
    take_text(path, std::move(**content));
  };

  // A folder still to read: its name in its parent, which stays open until
  // its last sub-folder is opened (a handle per level, not per folder met).
  struct Pending {
    std::shared_ptr<OpenFolder> parent;
    std::string name;
    std::string path;
  };
  std::vector<Pending> folders;
  {
    auto root = env.open_folder(dir);
    if (!root) return "import-notes: cannot read folder " + dir + ": " + root.error().to_string();
    folders.push_back({nullptr, {}, dir});
    folders.back().parent = std::shared_ptr<OpenFolder>(std::move(root).value());
  }
  // Depth first, each folder's files before its sub-folders, names in byte order.
  while (!folders.empty()) {
    Pending next = std::move(folders.back());
    folders.pop_back();
    std::shared_ptr<OpenFolder> folder;
    if (next.name.empty()) {
      folder = std::move(next.parent);
    } else {
      auto opened = next.parent->open_entry(next.name);
      next.parent.reset();
      if (!opened) {
        result.refused.push_back({next.path, "unreadable folder: " + opened.error().to_string()});
        continue;
      }
      if (opened->kind == EntryKind::Link) {
        result.links.push_back(next.path);
        continue;
      }
      if (opened->kind != EntryKind::Folder) continue;  // no longer a folder: not a note file either
      folder = std::move(opened->folder);
    }
    auto listed = folder->list();
    if (!listed) {
      if (next.path == dir) return "import-notes: cannot read folder " + dir + ": " + listed.error().to_string();
      result.refused.push_back({next.path, "unreadable folder: " + listed.error().to_string()});
      continue;
    }
    std::vector<DirEntry> entries = std::move(listed).value();
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    std::vector<Pending> sub;
    for (const DirEntry& e : entries) {
      if (e.name.starts_with('.') || e.hidden) continue;
      const std::string path = join(next.path, e.name);
      const bool note_file = has_note_extension(e.name);
      switch (e.kind) {
        case EntryKind::Folder:
          sub.push_back({folder, e.name, path});
          continue;
        case EntryKind::Link:
          if (note_file) {
            result.refused.push_back({path, "a symbolic link, not followed"});
          } else {
            result.links.push_back(path);
          }
          continue;
        case EntryKind::Other:
          if (note_file) result.refused.push_back({path, "not a plain file"});
          continue;
        case EntryKind::File:
          break;
      }
      if (!note_file) continue;
      // What the listing said may have changed since: the handle decides.
      auto opened = retry_while_in_use([&] { return folder->open_entry(e.name); });
      if (++files_read % NOTES_PROGRESS_EVERY == 0 && progress) progress(files_read);
      if (!opened) {
        if (opened.error().category() != IoCategory::NotFound)
          result.refused.push_back({path, unreadable_reason(opened.error())});
        continue;
      }
      switch (opened->kind) {
        case EntryKind::File:
          read_file(*opened->file, path);
          break;
        case EntryKind::Link:
          result.refused.push_back({path, "a symbolic link, not followed"});
          break;
        default:
          result.refused.push_back({path, "not a plain file"});
          break;
      }
    }
    folders.insert(folders.end(), std::make_move_iterator(sub.rbegin()), std::make_move_iterator(sub.rend()));
  }
  return result;
}

// --- the two commands -------------------------------------------------------------

std::string notes_files_open_failure(const std::string& error) {
  // "I/O error: failed to lock <path>.lock: <system text> (os error N)", the
  // lock of the page file or of the log, with N a code the system gives for a
  // lock held by another.
  constexpr std::string_view kFailed = "failed to lock ", kLock = ".lock: ", kCode = " (os error ";
  const size_t failed = error.find(kFailed), lock = error.find(kLock), code = error.rfind(kCode);
  if (failed == std::string::npos || lock == std::string::npos || code == std::string::npos || lock < failed ||
      code < lock || !error.ends_with(')'))
    return error;
  const std::string digits = error.substr(code + kCode.size(), error.size() - 1 - code - kCode.size());
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos ||
      io_category_of_os_code(std::stoi(digits)) != IoCategory::WouldBlock)
    return error;
  return "database is open in another marrowlark (the window or a CLI): " + error.substr(lock + kLock.size());
}

bool is_notes_files_command(std::string_view command) {
  return command == EXPORT_NOTES_COMMAND || command == IMPORT_NOTES_COMMAND;
}

namespace {

int export_notes(Database& db, Env& env, const std::string& dir, std::ostream& out, std::ostream& err) {
  EResult<std::vector<Record>> records = db.list_records(NOTES_COLLECTION);
  if (!records) {
    err << records.error().to_string() << '\n';
    return 1;
  }
  std::sort(records->begin(), records->end(), [](const Record& a, const Record& b) { return a.id < b.id; });
  std::vector<ExportedNote> notes;
  notes.reserve(records->size());
  for (const Record& r : *records) notes.push_back({r.id, r.updated_at, r.payload});
  CmdResult<ExportSummary> done = export_notes_to_folder(env, dir, notes);
  if (!done) {
    err << done.error() << '\n';
    return 1;
  }
  for (const KeptFile& k : done->kept)
    err << "kept " << join(dir, k.name) << ": " << k.reason << ", so it was left as it is\n";
  out << "exported " << done->notes << " note(s) to " << dir << ": " << done->written << " written, "
      << done->notes - done->written - done->not_written << " unchanged, " << done->removed << " removed";
  if (!done->kept.empty()) out << ", " << done->kept.size() << " kept";
  out << '\n';
  return done->kept.empty() ? 0 : 1;
}

int import_notes(Database& db, Env& env, const std::string& dir, std::ostream& out, std::ostream& err,
                 bool show_progress) {
  std::unordered_set<std::string> present;
  {
    EResult<std::vector<Record>> records = db.list_records(NOTES_COLLECTION);
    if (!records) {
      err << records.error().to_string() << '\n';
      return 1;
    }
    for (const Record& r : *records) present.insert(text_digest(r.payload));
  }
  bool progress_shown = false;
  CmdResult<FolderNotes> found = read_notes_folder(env, dir, present, [&](size_t files) {
    if (!show_progress) return;
    err << "\rimport-notes: read " << files << " files" << std::flush;
    progress_shown = true;
  });
  if (progress_shown) err << '\n';
  if (!found) {
    err << found.error() << '\n';
    return 1;
  }
  for (const RefusedFile& r : found->refused) err << "refused " << r.path << ": " << r.reason << '\n';
  for (const std::string& link : found->links) err << "skipped " << link << ": a symbolic link, not followed\n";

  const size_t added = found->texts.size();
  if (added > 0) {
    // Fresh ids from the counter, as put takes them; one transaction for all.
    const uint64_t first = db.meta().next_record_id;
    const int64_t now = now_ms(env);
    std::vector<Record> records;
    records.reserve(found->texts.size());
    for (Bytes& text : found->texts)
      records.push_back(Record{first + records.size(), std::string(NOTES_COLLECTION), 1, now, now, false,
                               std::move(text)});
    found->texts = {};
    EResult<uint64_t> imported = db.import_records(records);
    if (!imported) {
      err << imported.error().to_string() << '\n';
      return 1;
    }
    if (Status flushed = db.flush_cache(); !flushed) {
      err << flushed.error().to_string() << '\n';
      return 1;
    }
  }
  out << "added " << added << ", skipped " << found->already_present << " already present, refused "
      << found->refused.size() << '\n';
  return 0;
}

}  // namespace

int run_notes_files_command(AppState& state, Env& env, std::string_view command, const std::string& dir,
                            std::ostream& out, std::ostream& err, bool show_progress) {
  auto guard = state.lock_db();
  if (guard.broken()) {
    err << POISONED_LOCK_MESSAGE << '\n';
    return 1;
  }
  Database* db = guard.db();
  if (db == nullptr) {
    err << "no database is open\n";
    return 1;
  }
  const int status = command == EXPORT_NOTES_COMMAND ? export_notes(*db, env, dir, out, err)
                                                     : import_notes(*db, env, dir, out, err, show_progress);
  // The summary is the command's answer: lost, the command failed.
  return finish_output(out, err) ? status : 1;
}

}  // namespace ml::desktop
