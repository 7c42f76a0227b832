// Notes as plain files. `marrowlark-cli --db NAME export-notes DIR` writes every
// note of the collection "notes" to a Markdown file of its own, and
// `import-notes DIR` takes a folder of Markdown and text files in as new notes.
//
// The rules (file names, the manifest of an exported folder, walking a folder
// to import) work on note texts and an Env only, so that they are tested
// without a database; run_notes_files_command puts them together with the
// engine's listing and its batch import, the operations the commands use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "ml-desktop/commands/answer.h"
#include "ml-desktop/commands/app_state.h"
#include "platform/env.h"

namespace ml::desktop {

inline constexpr std::string_view EXPORT_NOTES_COMMAND = "export-notes";
inline constexpr std::string_view IMPORT_NOTES_COMMAND = "import-notes";
inline constexpr std::string_view NOTES_COLLECTION = "notes";
// Written into an exported folder. Its name is hidden, so an import of that
// folder skips it, and no note's file can take it (names never start with a dot).
inline constexpr std::string_view NOTES_MANIFEST_NAME = ".marrowlark-notes.json";
// A note's part of a file name is at most this many characters and bytes. The
// bytes bound keeps the longest name, with " (n)", ".md" and the temporary
// suffix ".tmp-" + 16 hex digits, under the 255 bytes Linux allows a name.
inline constexpr size_t MAX_NOTE_NAME_CHARS = 100;
inline constexpr size_t MAX_NOTE_NAME_BYTES = 200;
// Below this many files a folder is read without a progress line.
inline constexpr size_t NOTES_PROGRESS_EVERY = 1000;

// --- file names -------------------------------------------------------------

// The part of a note's file name taken from its text: the first non-blank line
// (a Markdown heading's leading #s dropped), with every character Windows or
// Linux refuses in a name (/ \ : * ? " < > |) made '_' and control characters
// made spaces, leading and trailing dots and spaces removed (a leading dot
// would hide the file, Windows drops trailing ones), at most
// MAX_NOTE_NAME_CHARS characters cut on character boundaries, '_' put before a
// Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, also with an
// extension, in any case), and "note-<id>" when nothing is left. Bytes that are
// not UTF-8 count as U+FFFD.
std::string note_name_stem(ByteView text, uint64_t id);

// The form of `name` in which two names that any of Windows, macOS and Linux
// may take for one file are equal: Unicode normalization and full case
// folding, from tables generated out of one version of the Unicode Character
// Database and built into every system's program alike, so that every system
// gives the same names. Bytes that are not UTF-8 count as U+FFFD.
std::string fold_name_case(std::string_view name);

struct ExportedNote {
  uint64_t id = 0;
  int64_t updated_at = 0;  // ms since the epoch
  ByteView text;
};

// "<stem>.md" for every note, in the order given, which must be ascending by
// id: a name already given (compared with fold_name_case) gets " (2)", " (3)"…
// so that the same notes get the same names on every run and every system.
std::vector<std::string> note_file_names(const std::vector<ExportedNote>& notes);

// SHA-256 of `text` in lower-case hex, as the manifest records it.
std::string text_digest_hex(ByteView text);

// --- export -----------------------------------------------------------------

struct KeptFile {
  std::string name;
  std::string reason;  // "changed while export-notes ran", "in use by another program"
};

struct ExportSummary {
  size_t notes = 0;      // files the folder now holds for notes
  size_t written = 0;    // of which written by this run
  size_t removed = 0;    // files of notes no longer there
  size_t not_written = 0;  // notes whose files were kept (below)
  // Files left as they were because they changed while the export ran or
  // another program held them (their notes not written, or, for deleted
  // notes, not removed).
  std::vector<KeptFile> kept;
};

// Makes `dir` hold exactly one file per note of `notes` (ascending by id) and
// the manifest. `dir` is created (private) when missing. Refused, before
// anything is written, when `dir` is not empty and holds no manifest, when a
// file the manifest lists was changed or replaced by someone else, or when a
// note's file would take the name of a file the manifest does not list (names
// compared as Windows and macOS do). Files whose note is unchanged are left
// alone; files of notes no longer there are removed; no other file is touched.
// A file that changes while the export runs (checked again on its own handle
// right before it would be replaced or removed), or a free name that someone
// takes meanwhile, is left alone and listed in `kept`, as is one another
// program holds (Windows); the rest is finished.
//
// Crash safety: the manifest, written durably before any note's file is
// touched, lists for each name every content that this run or the last one may
// leave there (the union of the old and the new manifest), and the temporary
// files this run may make, the only ones a later run removes; each file is
// written beside its name, flushed and renamed over it, so it is at any moment
// old, new or (for a deleted note) gone; the folder is flushed, then the
// manifest of the new state replaces the union. After a crash anywhere the next
// run therefore finds only contents its manifest lists, and finishes the job.
CmdResult<ExportSummary> export_notes_to_folder(Env& env, const std::string& dir,
                                                const std::vector<ExportedNote>& notes);

// --- import -----------------------------------------------------------------

struct RefusedFile {
  std::string path;
  std::string reason;
};

struct FolderNotes {
  std::vector<Bytes> texts;           // new notes, in the order the walk met them
  size_t already_present = 0;         // texts equal to a note or to an earlier file
  std::vector<RefusedFile> refused;   // nothing of these is imported
  std::vector<std::string> links;     // symbolic links not followed (not note files)
};

// Reads every *.md and *.txt file (extension in any case) below `dir`: files of
// a folder in name order, then its sub-folders in name order; hidden entries
// (a leading dot, or Windows' hidden attribute) are skipped. Every file and
// folder is opened through the folder that holds it, without following a link
// or waiting on a pipe, and judged by what its handle is: nothing outside
// `dir` is read, whatever is swapped in after the listing. A UTF-8 byte-order
// mark is dropped. A file is refused when it cannot be read, is longer than
// MAX_PAYLOAD_LEN (never read past that), is UTF-16 (it starts with
// that byte-order mark), holds a NUL byte or is not UTF-8. A text whose
// digest (raw SHA-256) is in `present`, or which an earlier file already
// brought, is counted as already present. `progress` is called with the count
// of files read so far every NOTES_PROGRESS_EVERY files.
CmdResult<FolderNotes> read_notes_folder(Env& env, const std::string& dir,
                                         const std::unordered_set<std::string>& present,
                                         const std::function<void(size_t)>& progress = {});

// Raw SHA-256 of `text`, the key of read_notes_folder's `present`.
std::string text_digest(ByteView text);

// --- the two commands -------------------------------------------------------

bool is_notes_files_command(std::string_view command);

// The message for opening the database of export-notes or import-notes failing
// with `error`: a lock held by another process says so (the system's text
// kept after it); any other failure is given as it is.
std::string notes_files_open_failure(const std::string& error);

// Runs export-notes or import-notes with folder `dir` on the open database of
// `state`. A summary line on `out`; refusals and errors on `err`; a progress
// line on `err` while a large folder is read when `show_progress`. Returns the
// exit status: 0 done (refused files of an import included), 1 failed.
int run_notes_files_command(AppState& state, Env& env, std::string_view command, const std::string& dir,
                            std::ostream& out, std::ostream& err, bool show_progress);

}  // namespace ml::desktop
