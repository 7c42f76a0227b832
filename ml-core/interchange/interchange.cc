// Export and import of a whole database, as plain JSON and as encrypted backup text.
#include "interchange/interchange.h"

#include "crypto/secret_key.h"
#include "interchange/backup.h"
#include "interchange/export_document.h"

namespace ml {

// Each record goes into the text as it is read; no list of records is built.
namespace {

EResult<std::string> write_export(Database& db, ExportWriter::Form form) {
  const int64_t nanos = db.env().now_unix_nanos();
  ExportWriter writer(nanos < 0 ? 0 : nanos / 1'000'000'000, form);
  Status written;
  ML_TRY(db.for_each_live_record([&](Record&& r) {
    if (written.ok()) written = writer.add(r);
  }));
  ML_TRY(std::move(written));
  return std::move(writer).finish();
}

}  // namespace

EResult<std::string> export_json(Database& db) { return write_export(db, ExportWriter::Form::Document); }

EResult<std::string> export_json_string_literal(Database& db) {
  return write_export(db, ExportWriter::Form::StringLiteral);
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
