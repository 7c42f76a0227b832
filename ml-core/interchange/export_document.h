// The plain JSON export document: writing it from records and reading it back
// strictly (missing and repeated members refused, unknown members ignored,
// positional array forms accepted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/record.h"

namespace ml {

inline constexpr const char* EXPORT_FORMAT = "marrowlark-export";
inline constexpr uint32_t EXPORT_VERSION = 1;
// Nesting levels the reader accepts. Documents this system writes are four
// deep (document, records, record, binary payload); unknown members may nest
// further up to this bound. The reader keeps no more than a count per level,
// but the bound keeps a hostile document from being taken at any depth.
inline constexpr size_t MAX_EXPORT_DEPTH = 256;

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since the epoch; earlier times count
// as the epoch, later ones than 9999-12-31T23:59:59Z as that second.
std::string civil_utc_timestamp(int64_t unix_seconds);

// Two-space indented document; payloads that are not UTF-8 in the {"__binary__": base64} form.
EResult<std::string> write_export_document(const std::vector<Record>& records, int64_t unix_seconds);

// The same document written record by record straight into its text, without
// a value tree: add the records in order, then take the text.
class ExportWriter {
 public:
  // The document itself, or the document as one JSON string literal (quotes
  // included; the form a command answer carries it in): then each piece is
  // escaped as it is written, and the document never exists in between.
  // Size: nothing is written; size() counts the bytes the document would
  // take, so that its size is known without building it.
  enum class Form { Document, StringLiteral, Size };

  explicit ExportWriter(int64_t unix_seconds, Form form = Form::Document);
  // Room for `bytes` more of text, when the caller knows about how much
  // is coming: the text is then not copied as it grows.
  void reserve(size_t bytes);
  // ExportFormat when the record cannot be written as JSON text (a collection
  // that is not UTF-8), with the JSON library's own description.
  Status add(const Record& record);
  std::string finish() &&;
  // The Size form's end: the byte length of the whole document.
  uint64_t finish_size() &&;

 private:
  // The document's own text around the values, written as the form wants it.
  void layout(std::string_view text);
  // A string value, quoted, written as the form wants it.
  void string_value(std::string_view s);
  void number(uint64_t v);
  void number(int64_t v);
  void close();

  Form form_;
  std::string out_;
  uint64_t size_ = 0;  // the Size form's count
  bool empty_ = true;
};

// ImportFormat errors for every fault of the text; the records in document order.
// One pass over the text, no value tree: memory follows the records' size.
EResult<std::vector<Record>> read_export_document(std::string_view text);

}  // namespace ml
