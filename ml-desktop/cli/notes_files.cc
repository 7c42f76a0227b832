// export-notes and import-notes: note texts to and from a folder of plain files.
#include "ml-desktop/cli/notes_files.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include "base/utf8.h"
#include "ml-desktop/cli/sha256.h"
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

uint32_t fold_code_point(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1 capitals
  if (c == 0x178) return 0xFF;                                // Ÿ
  // Latin Extended-A: capitals on even code points, then a stretch on odd ones.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// --- files ----------------------------------------------------------------------

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The whole of a file of at most `max` bytes, or nothing when it is longer.
// Never reads more than max + 1 bytes, whatever the file claims or becomes.
IoResult<std::optional<Bytes>> read_bounded(Env& env, const std::string& path, size_t max) {
  ML_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.open_file_for_reading(path));
  ML_ASSIGN_OR_RETURN(uint64_t length, file->length());
  if (length > max) return std::optional<Bytes>();
  // Room for what the file claims and one byte more, which shows a file that
  // grew since; growth is followed up to the bound.
  Bytes content(size_t(length) + 1);
  size_t done = 0;
  for (;;) {
    ML_ASSIGN_OR_RETURN(size_t n, file->read_at(done, content.data() + done, content.size() - done));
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

// The name a file written under `name` had until its rename, when `entry` is
// such a temporary name (ours, left behind by an interrupted run).
std::optional<std::string_view> temporary_of(std::string_view entry) {
  const size_t suffix = kTempMarker.size() + kTempNoiseDigits;
  if (entry.size() <= suffix || entry.substr(entry.size() - suffix, kTempMarker.size()) != kTempMarker)
    return std::nullopt;
  for (char c : entry.substr(entry.size() - kTempNoiseDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return entry.substr(0, entry.size() - suffix);
}

struct PendingFile {
  std::string path;
  ByteView data;
  int64_t modified_ms = 0;
};

// Files of one batch in flight at most (and left behind by a crash).
constexpr size_t kWriteBatch = 256;

// Writes each file under its path through a temporary file beside it: written,
// given its time, flushed, and only then renamed over the path, so that the
// path names the old file or the complete new one at every moment. A batch's
// files are all written before the first is flushed: the file system can then
// carry many files' data to the disk in one go (ext4 commits them in one
// journal transaction), where a flush right after each write waits for the
// disk once per file. The folder is not flushed here: the caller flushes it
// once after all the renames (replace_file_durably flushes it for each file).
// On failure the batch's temporary files are removed, best effort; `failed`
// is the path being written.
IoStatus write_files_beside(Env& env, const std::vector<PendingFile>& files, std::string& failed) {
  constexpr int64_t kLimit = INT64_MAX / 1'000'000;
  for (size_t first = 0; first < files.size(); first += kWriteBatch) {
    const size_t last = std::min(files.size(), first + kWriteBatch);
    std::vector<std::string> temps;
    temps.reserve(last - first);
    IoStatus status = [&]() -> IoStatus {
      for (size_t i = first; i < last; ++i) {
        const PendingFile& f = files[i];
        failed = f.path;
        uint8_t noise[kTempNoiseDigits / 2];
        env.random_bytes(noise, sizeof noise);
        temps.push_back(f.path + std::string(kTempMarker) + hex(noise));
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
        failed = files[i].path;
        ML_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.open_file(temps[i - first]));
        ML_TRY(file->sync());
      }  // each closed before its rename, as some systems require
      for (size_t i = first; i < last; ++i) {
        failed = files[i].path;
        ML_TRY(env.rename_file(temps[i - first], files[i].path));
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
//    "files": [{"name": "<file>.md", "id": <note id>, "updated_at": <ms>, "sha256": "<hex of the text>"}, …]}
// A name may appear more than once while a run is under way (see
// export_notes_to_folder): each entry is a content the file may hold.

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

// A name this command could have written: anything else in a manifest (a path,
// a hidden name) is damage or forgery, and must never be removed or written.
bool is_note_file_name(std::string_view name) {
  return name.size() > 3 && name.size() <= 255 && name.ends_with(".md") && name.front() != '.' &&
         name.find_first_of("/\\:*?\"<>|") == std::string_view::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return uint8_t(c) < 0x20; }) &&
         is_valid_utf8(as_bytes(name));
}

std::string write_manifest(const std::vector<ManifestEntry>& entries) {
  Json files = Json::array();
  for (const ManifestEntry& e : entries)
    files.push_back(Json{{"name", e.name}, {"id", e.id}, {"updated_at", e.updated_at}, {"sha256", e.sha256}});
  Json doc{{"format", kManifestFormat}, {"version", kManifestVersion}, {"files", std::move(files)}};
  return doc.dump(1) + "\n";
}

std::optional<std::vector<ManifestEntry>> parse_manifest(ByteView text) {
  const Json doc = Json::parse(as_chars(text), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.value("format", "") != kManifestFormat || !doc.contains("version") ||
      doc["version"] != kManifestVersion || !doc.contains("files") || !doc["files"].is_array())
    return std::nullopt;
  std::vector<ManifestEntry> entries;
  for (const Json& f : doc["files"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("id") ||
        !f["id"].is_number_unsigned() || !f.contains("updated_at") || !f["updated_at"].is_number_integer() ||
        !f.contains("sha256") || !f["sha256"].is_string())
      return std::nullopt;
    ManifestEntry e{f["name"].get<std::string>(), f["id"].get<uint64_t>(), f["updated_at"].get<int64_t>(),
                    f["sha256"].get<std::string>()};
    if (!is_note_file_name(e.name) || e.sha256.size() != 64) return std::nullopt;
    entries.push_back(std::move(e));
  }
  return entries;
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
  const std::string_view all = as_chars(text);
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

std::string fold_name_case(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  const std::string valid = utf8_lossy(as_bytes(name));
  for (size_t i = 0; i < valid.size();) append_code_point(folded, fold_code_point(next_code_point(valid, i)));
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

  // What is there.
  std::map<std::string, EntryKind> listing;
  if (auto listed = env.list_dir(dir); listed.ok()) {
    for (DirEntry& e : *listed) listing.emplace(std::move(e.name), e.kind);
  } else if (listed.error().category() == IoCategory::NotFound) {
    if (auto made = env.create_dir_all(dir); !made) return io_failure("cannot create folder " + dir, made.error());
  } else {
    return io_failure("cannot read folder " + dir, listed.error());
  }

  const std::string manifest_path = join(dir, NOTES_MANIFEST_NAME);
  std::vector<ManifestEntry> old;
  const auto manifest_entry = listing.find(std::string(NOTES_MANIFEST_NAME));
  const bool has_manifest = manifest_entry != listing.end();
  if (has_manifest) {
    if (manifest_entry->second != EntryKind::File)
      return refusal(dir, {std::string(NOTES_MANIFEST_NAME) + ": not a plain file"});
    auto text = read_bounded(env, manifest_path, kMaxManifestBytes);
    if (!text) return io_failure("cannot read " + manifest_path, text.error());
    auto parsed = *text ? parse_manifest(**text) : std::nullopt;
    if (!parsed) return refusal(dir, {std::string(NOTES_MANIFEST_NAME) + ": not a manifest export-notes can read"});
    old = std::move(*parsed);
  }
  // Name -> the entries (contents) the manifest allows it.
  std::map<std::string, std::vector<const ManifestEntry*>> ours;
  for (const ManifestEntry& e : old) ours[e.name].push_back(&e);

  const std::vector<std::string> names = note_file_names(notes);
  std::set<std::string> target_names(names.begin(), names.end());
  std::set<std::string> target_folded;
  for (const std::string& n : names) target_folded.insert(fold_name_case(n));

  // Every refusal is found before anything is written.
  std::vector<std::string> problems;
  std::vector<std::string> leftovers;  // temporary files of an interrupted run
  for (const auto& [name, kind] : listing) {
    if (name == NOTES_MANIFEST_NAME || ours.contains(name)) continue;
    if (auto of = temporary_of(name);
        of && kind == EntryKind::File && (*of == NOTES_MANIFEST_NAME || ours.contains(std::string(*of)))) {
      leftovers.push_back(name);
      continue;
    }
    if (!has_manifest) {
      problems.push_back(name + ": the folder is not empty and export-notes did not write it (it holds no " +
                         std::string(NOTES_MANIFEST_NAME) + ")");
      return refusal(dir, problems);
    }
    if (target_folded.contains(fold_name_case(name)))
      problems.push_back(name + ": not written by export-notes, and a note's file would take its name");
  }
  std::map<std::string, std::string> on_disk;  // name -> hex digest of what it holds now
  for (const auto& [name, allowed] : ours) {
    const auto it = listing.find(name);
    if (it == listing.end()) continue;  // gone: a note's file is simply written anew
    if (it->second != EntryKind::File) {
      problems.push_back(name + ": replaced by something that is not a plain file since export-notes wrote it");
      continue;
    }
    auto content = read_bounded(env, join(dir, name), MAX_PAYLOAD_LEN);
    if (!content) return io_failure("cannot read " + join(dir, name), content.error());
    const std::string digest = *content ? text_digest_hex(**content) : std::string();
    if (std::none_of(allowed.begin(), allowed.end(), [&](const ManifestEntry* e) { return e->sha256 == digest; })) {
      problems.push_back(name + ": changed since export-notes wrote it");
      continue;
    }
    on_disk[name] = digest;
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
    const bool current = disk != on_disk.end() && disk->second == e.sha256 && known != ours.end() &&
                         std::any_of(known->second.begin(), known->second.end(),
                                     [&](const ManifestEntry* k) { return *k == e; });
    if (!current) to_write.push_back(i);
    next.push_back(std::move(e));
  }
  std::vector<std::string> to_remove;
  for (const auto& [name, digest] : on_disk)
    if (!target_names.contains(name)) to_remove.push_back(name);

  ExportSummary summary{notes.size(), to_write.size(), to_remove.size()};
  std::vector<ManifestEntry> sorted_old = old, sorted_next = next;
  std::sort(sorted_old.begin(), sorted_old.end());
  std::sort(sorted_next.begin(), sorted_next.end());
  if (has_manifest && to_write.empty() && to_remove.empty() && leftovers.empty() && sorted_old == sorted_next)
    return summary;

  // 1. The union, so that whatever a crash leaves is listed.
  std::vector<ManifestEntry> both;
  std::set_union(sorted_old.begin(), sorted_old.end(), sorted_next.begin(), sorted_next.end(),
                 std::back_inserter(both));
  if (!has_manifest || both != sorted_old) {
    if (auto s = replace_file_durably(env, manifest_path, as_bytes(write_manifest(both))); !s)
      return io_failure("cannot write " + manifest_path, s.error());
  }
  // 2. Removals first: on a system that folds case, a note's new file may
  // share its name with a file being removed.
  for (const std::string& name : leftovers)
    if (auto s = env.remove_file(join(dir, name)); !s) return io_failure("cannot remove " + join(dir, name), s.error());
  for (const std::string& name : to_remove)
    if (auto s = env.remove_file(join(dir, name)); !s) return io_failure("cannot remove " + join(dir, name), s.error());
  std::vector<PendingFile> pending;
  pending.reserve(to_write.size());
  for (size_t i : to_write) pending.push_back({join(dir, names[i]), notes[i].text, notes[i].updated_at});
  std::string failed;
  if (auto s = write_files_beside(env, pending, failed); !s) return io_failure("cannot write " + failed, s.error());
  if (auto s = env.sync_dir(dir); !s) return io_failure("cannot flush folder " + dir, s.error());
  // 3. The new state alone.
  if (auto s = replace_file_durably(env, manifest_path, as_bytes(write_manifest(next))); !s)
    return io_failure("cannot write " + manifest_path, s.error());
  return summary;
}

// --- import ---------------------------------------------------------------------

CmdResult<FolderNotes> read_notes_folder(Env& env, const std::string& dir,
                                         const std::unordered_set<std::string>& present,
                                         const std::function<void(size_t)>& progress) {
  FolderNotes result;
  std::unordered_set<std::string> brought;  // digests of the texts taken so far
  size_t files_read = 0;

  const auto read_one = [&](const std::string& path) {
    auto content = read_bounded(env, path, MAX_EDITABLE_PAYLOAD_LEN);
    if (++files_read % NOTES_PROGRESS_EVERY == 0 && progress) progress(files_read);
    if (!content) return result.refused.push_back({path, "unreadable: " + content.error().to_string()});
    if (!*content) {
      return result.refused.push_back({path, "longer than " + std::to_string(MAX_EDITABLE_PAYLOAD_LEN) +
                                                 " bytes, the longest note that can still be edited"});
    }
    Bytes& text = **content;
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

  // Depth first, each folder's files before its sub-folders, names in byte order.
  std::vector<std::string> folders{dir};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto listed = env.list_dir(folder);
    if (!listed) {
      if (folder == dir) return "import-notes: cannot read folder " + dir + ": " + listed.error().to_string();
      result.refused.push_back({folder, "unreadable folder: " + listed.error().to_string()});
      continue;
    }
    std::vector<DirEntry> entries = std::move(listed).value();
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    std::vector<std::string> sub;
    for (const DirEntry& e : entries) {
      if (e.name.starts_with('.')) continue;
      const std::string path = join(folder, e.name);
      switch (e.kind) {
        case EntryKind::Folder:
          sub.push_back(path);
          break;
        case EntryKind::File:
          if (has_note_extension(e.name)) read_one(path);
          break;
        case EntryKind::Link:
          if (has_note_extension(e.name)) {
            result.refused.push_back({path, "a symbolic link, not followed"});
          } else {
            result.links.push_back(path);
          }
          break;
        case EntryKind::Other:
          if (has_note_extension(e.name)) result.refused.push_back({path, "not a plain file"});
          break;
      }
    }
    folders.insert(folders.end(), sub.rbegin(), sub.rend());
  }
  return result;
}

// --- the two commands -------------------------------------------------------------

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
  out << "exported " << done->notes << " note(s) to " << dir << ": " << done->written << " written, "
      << done->notes - done->written << " unchanged, " << done->removed << " removed\n"
      << std::flush;
  return 0;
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
      << found->refused.size() << '\n'
      << std::flush;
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
  return command == EXPORT_NOTES_COMMAND ? export_notes(*db, env, dir, out, err)
                                         : import_notes(*db, env, dir, out, err, show_progress);
}

}  // namespace ml::desktop
