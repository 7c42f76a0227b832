// Export and import of a whole database, as plain JSON and as encrypted backup text.
#include "interchange/interchange.h"

#include <optional>
#include <vector>

#include "crypto/secret_key.h"
#include "interchange/backup.h"
#include "interchange/export_document.h"

namespace ml {

// Each record goes into the text as it is read; no list of records is built.
// While the database holds every live record decoded (after an opening, or
// after an export since the last change), they are written from there and no
// page is read; otherwise the records read are kept for the next export (the
// window's status panel asks for one every two seconds).
namespace {

// What a record's text holds besides its collection and payload (the layout
// around its values, and the numbers at their longest) in the document form.
constexpr size_t kRecordLayoutBytes = 220;

// Adds every live record to `writer`, made at the database's clock now.
Status fill_export(Database& db, ExportWriter& writer, ExportWriter::Form form) {
  Status written;
  if (std::optional<std::vector<const Record*>> kept = db.kept_live_records()) {
    if (form != ExportWriter::Form::Size) {
      // The text's size is known to within the escapes: one allocation, and
      // room left for the few bytes a reply adds around it.
      size_t bytes = 64;
      for (const Record* r : *kept) bytes += kRecordLayoutBytes + r->collection.size() + r->payload.size();
      writer.reserve(form == ExportWriter::Form::StringLiteral ? bytes + bytes / 8 : bytes);
    }
    for (const Record* r : *kept) ML_TRY(writer.add(*r));
  } else {
    ML_TRY(db.visit_live_records([&](const Record& r) {
      if (written.ok()) written = writer.add(r);
    }));
  }
  return written;
}

ExportWriter writer_for_now(Database& db, ExportWriter::Form form) {
  const int64_t nanos = db.env().now_unix_nanos();
  return ExportWriter(nanos < 0 ? 0 : nanos / 1'000'000'000, form);
}

EResult<std::string> write_export(Database& db, ExportWriter::Form form) {
  ExportWriter writer = writer_for_now(db, form);
  ML_TRY(fill_export(db, writer, form));
  return std::move(writer).finish();
}

}  // namespace

EResult<std::string> export_json(Database& db) { return write_export(db, ExportWriter::Form::Document); }

EResult<std::string> export_json_string_literal(Database& db) {
  return write_export(db, ExportWriter::Form::StringLiteral);
}

EResult<uint64_t> export_json_size(Database& db) {
  ExportWriter counter = writer_for_now(db, ExportWriter::Form::Size);
  ML_TRY(fill_export(db, counter, ExportWriter::Form::Size));
  return std::move(counter).finish_size();
}

EResult<uint64_t> import_json(Database& db, std::string_view text) {
  ML_ASSIGN_OR_RETURN(std::vector<Record> records, read_export_document(text));
  return db.import_records(std::move(records));
}

EResult<std::string> export_encrypted(Database& db, ByteView passphrase) {
  ML_ASSIGN_OR_RETURN(std::string document, export_json(db));
  SecretBytes wipe_after(to_bytes(document));
  secure_wipe(document.data(), document.size());
  return seal_backup_text(as_chars(wipe_after.bytes()), passphrase, db.env());
}

EResult<std::vector<Record>> read_backup_records(ByteView passphrase, std::string_view text) {
  ML_ASSIGN_OR_RETURN(SecretBytes document, open_backup(text, passphrase));
  return read_export_document(as_chars(document.bytes()));
}  // the document is wiped here, before any writing starts

EResult<uint64_t> import_encrypted(Database& db, ByteView passphrase, std::string_view text) {
  ML_ASSIGN_OR_RETURN(std::vector<Record> records, read_backup_records(passphrase, text));
  return db.import_records(std::move(records));
}

}  // namespace ml
