// The salvage command of marrowlark-cli: the engine's salvage, written out as
// an export document that import_json takes back into a fresh database.
#include "ml-desktop/cli/salvage.h"

#include <ostream>

#include "interchange/export_document.h"
#include "ml-desktop/credentials/data_dir.h"
#include "ml-desktop/cli/terminal.h"
#include "storage/salvage.h"

namespace ml::desktop {

// Resolves the data directory, runs the engine's salvage on the named database file, and turns the
// records it read into an export document stamped with the current time. It returns 1 when the
// data directory, the salvage, the document or its writing out fails.
int run_salvage(Env& env, const std::string& name, ByteView passphrase, std::ostream& out, std::ostream& err) {
  auto dir = resolve_data_dir(env);
  if (!dir) {
    err << "failed to get app data dir: unknown path\n";
    return 1;
  }
  SalvageNotes notes;
  auto report = salvage_database(env, database_file(env, *dir, name), passphrase, &notes);
  // The notes are written before the report's result is checked, so they appear even when the
  // salvage then fails, ahead of its error line.
  if (notes.without_locks)
    err << "salvage ran without the database's locks: its folder is on a read-only file system, where nothing "
           "can change the files either\n";
  if (notes.meta_checksum)
    err << "the first page is damaged (" << notes.meta_checksum->to_string()
        << "); its salt and costs were read all the same, and the records' own authentication decides whether "
           "the passphrase is right\n";
  if (!report.ok()) {
    err << report.error().to_string() << '\n';
    return 1;
  }
  // The clock gives milliseconds and the document takes whole seconds: 12'345 ms becomes 12.
  auto document = write_export_document(report->records, now_ms(env) / 1000);
  if (!document.ok()) {
    err << document.error().to_string() << '\n';
    return 1;
  }
  out << *document << '\n';
  if (!finish_output(out, err)) return 1;

  // These per-record lines come only after the document got out whole; a failed write returns 1
  // before any of them.
  for (const UnreadableRecord& u : report->unreadable) err << "unreadable record " << u.id << ": " << u.error.to_string() << '\n';
  for (const MissingPart& m : report->missing_parts) {
    err << "record " << m.record_id << ": ";
    if (m.first_part == m.last_part) {
      err << "part " << m.first_part << " of " << m.part_count << " is missing (";
    } else {
      err << "parts " << m.first_part << " to " << m.last_part << " of " << m.part_count << " are missing (";
    }
    if (m.page) err << "page " << *m.page << ", ";
    // content_end is one past the last byte, so the printed range is inclusive: a part holding
    // bytes from 4096 up to 8192 prints as 4096 to 8191.
    err << "bytes " << m.content_begin << " to " << m.content_end - 1 << " of its content";
    if (m.continuation_page) err << ", listed in the head's continuation page " << *m.continuation_page;
    err << "): " << m.error.to_string() << '\n';
  }
  for (const IdRange& run : report->empty) {
    if (run.first == run.last) {
      err << "empty page for record " << run.first << " (never written, or wiped)\n";
    } else {
      err << "empty pages for records " << run.first << " to " << run.last << " (never written, or wiped)\n";
    }
  }
  if (report->log_bytes_skipped > 0)
    err << "skipped " << report->log_bytes_skipped << " damaged byte(s) at the end of the log\n";
  // The closing count names missing parts only when some record has them, so an intact salvage
  // ends with the three counts alone.
  err << "salvaged " << report->records.size() << " record(s); " << report->unreadable.size() << " unreadable, "
      << report->empty_count() << " empty";
  if (const size_t incomplete = report->incomplete_records(); incomplete > 0)
    err << ", " << incomplete << " with missing parts";
  err << '\n';
  return 0;
}

}  // namespace ml::desktop
