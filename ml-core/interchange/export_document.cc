// The plain JSON export document.
//
// Written layout (two-space indent, one member or element per line, ": "
// between key and value, "[]" for an empty array, no final line feed):
//   {
//     "format": "marrowlark-export",
//     "version": 1,
//     "exported_at": "2024-03-05T07:08:09Z",
//     "records": [
//       {
//         "id": 1,
//         "collection": "notes",
//         "version": 1,
//         "created_at": 1700000000000,
//         "updated_at": 1700000000000,
//         "deleted": false,
//         "payload": "text"            or  {"__binary__": "<base64>"} when not UTF-8
//       }
//     ]
//   }
// The reader also takes the positional forms: the document as
// [format, version, exported_at, records] and a record as its seven values in
// member order.
//
// Reading is strict where the writer is fixed (a known member missing or given
// twice is refused) and tolerant elsewhere (unknown members are skipped). The
// JSON library keeps the last of repeated keys silently, so the reader parses
// through its own event handler, which knows where in the document it is.
#include "interchange/export_document.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "base/base64.h"
#include "base/utf8.h"
#include "storage/json_string.h"

namespace ml {

using Json = nlohmann::ordered_json;

std::string civil_utc_timestamp(int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const int64_t days = unix_seconds / 86400;
  const int64_t rem = unix_seconds % 86400;
  // Days to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01;
  // gives the same dates as stepping through years and months from 1970 but in
  // constant time for any input.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

namespace {

// The JSON library's message without its "[json.exception.…] " tag; the rest
// says what went wrong and where.
std::string library_message(const std::exception& e) {
  std::string what = e.what();
  if (auto tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != std::string::npos) {
    what.erase(0, tag_end + 2);
  }
  return what;
}

}  // namespace

namespace {

template <typename Int>
void append_number(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(end - buf));
}

}  // namespace

ExportWriter::ExportWriter(int64_t unix_seconds) {
  out_ = "{\n  \"format\": ";
  append_json_string(out_, EXPORT_FORMAT);
  out_ += ",\n  \"version\": ";
  append_number(out_, EXPORT_VERSION);
  out_ += ",\n  \"exported_at\": ";
  append_json_string(out_, civil_utc_timestamp(unix_seconds));
  out_ += ",\n  \"records\": [";
}

Status ExportWriter::add(const Record& r) {
  if (!is_valid_utf8(as_bytes(r.collection))) {
    // Let the library say what it says about such a string.
    try {
      (void)Json(r.collection).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return EngineError::export_format(library_message(e));
    }
  }
  out_ += empty_ ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
  empty_ = false;
  append_number(out_, r.id);
  out_ += ",\n      \"collection\": ";
  append_json_string(out_, r.collection);
  out_ += ",\n      \"version\": ";
  append_number(out_, r.version);
  out_ += ",\n      \"created_at\": ";
  append_number(out_, r.created_at);
  out_ += ",\n      \"updated_at\": ";
  append_number(out_, r.updated_at);
  out_ += r.deleted ? ",\n      \"deleted\": true" : ",\n      \"deleted\": false";
  out_ += ",\n      \"payload\": ";
  if (is_valid_utf8(r.payload)) {
    append_json_string(out_, as_chars(r.payload));
  } else {
    out_ += "{\n        \"__binary__\": ";
    append_json_string(out_, base64_encode(r.payload));
    out_ += "\n      }";
  }
  out_ += "\n    }";
  return {};
}

std::string ExportWriter::finish() && {
  out_ += empty_ ? "]\n}" : "\n  ]\n}";
  return std::move(out_);
}

EResult<std::string> write_export_document(const std::vector<Record>& records, int64_t unix_seconds) {
  ExportWriter writer(unix_seconds);
  for (const Record& r : records) ML_TRY(writer.add(r));
  return std::move(writer).finish();
}

// ---------------------------------------------------------------------------
// Reading

namespace {

EngineError import_error(std::string detail) { return EngineError::import_format(std::move(detail)); }

// Where a JSON container sits in the document, as far as the reader cares.
enum class Place { Document, Records, Record, Payload, Other };

constexpr const char* kDocumentFields[] = {"format", "version", "exported_at", "records"};
constexpr const char* kRecordFields[] = {"id", "collection", "version", "created_at", "updated_at", "deleted", "payload"};

template <size_t N>
bool is_one_of(const std::string& key, const char* const (&fields)[N]) {
  for (const char* f : fields)
    if (key == f) return true;
  return false;
}

// Builds the value tree like the library's own parser, and additionally
//  - refuses a known member of the document or of a record given twice;
//  - notes payload objects that carry "__binary__" twice (those are not a
//    syntax fault but a payload that matches neither form);
//  - keeps the library's syntax error text.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;
  std::optional<std::string> error;
  std::set<size_t> payloads_with_repeated_binary;  // by record index

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (f.place == Place::Document || f.place == Place::Record) {
      const bool known = f.place == Place::Document ? is_one_of(k, kDocumentFields) : is_one_of(k, kRecordFields);
      if (known && !f.seen.insert(k).second) {
        error = "duplicate field `" + k + "`" + where(f);
        return false;
      }
    } else if (f.place == Place::Payload && k == "__binary__") {
      if (!f.seen.insert(k).second) payloads_with_repeated_binary.insert(f.record_index);
    }
    f.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = library_message(ex);
    return false;
  }

 private:
  struct Frame {
    Json* node = nullptr;
    Place place = Place::Other;
    size_t record_index = 0;  // the record this container belongs to (Record, Payload)
    size_t next_index = 0;    // arrays: position of the next element
    std::string key;          // objects: the member being read
    std::set<std::string> seen;
  };

  static std::string where(const Frame& f) {
    return f.place == Place::Record ? " in records[" + std::to_string(f.record_index) + "]" : "";
  }

  // The place of a container that starts as the next value of the current frame.
  Place child_place(size_t* record_index) const {
    if (frames_.empty()) return Place::Document;
    const Frame& f = frames_.back();
    const bool is_array = f.node->is_array();
    switch (f.place) {
      case Place::Document:
        return (is_array ? f.next_index == 3 : f.key == "records") ? Place::Records : Place::Other;
      case Place::Records:
        *record_index = f.next_index;
        return Place::Record;
      case Place::Record:
        *record_index = f.record_index;
        return (is_array ? f.next_index == 6 : f.key == "payload") ? Place::Payload : Place::Other;
      default:
        return Place::Other;
    }
  }

  // Stores a finished value into the current container and returns where it now lives.
  Json* store(Json&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      ++f.next_index;
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    Json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool add(Json&& v) {
    store(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    size_t record_index = 0;
    const Place place = child_place(&record_index);
    Json* node = store(std::move(container));
    Frame frame;
    frame.node = node;
    frame.place = place;
    frame.record_index = record_index;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // Pointers into the tree stay valid: a container only grows while it is the
  // innermost one, and its parent's element that holds it is not touched until
  // it is closed.
  std::vector<Frame> frames_;
};

// How a value is named in type errors: "string \"x\"", "integer `5`", "map", ….
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads the members of one object (or positional array) of the document.
class Fields {
 public:
  Fields(const Json& container, const char* const* names, size_t count, std::string context)
      : container_(container), names_(names), count_(count), context_(std::move(context)) {}

  // The value of member `i`, or a missing/length error.
  EResult<const Json*> get(size_t i) const {
    if (container_.is_array()) {
      if (container_.size() != count_) {
        return import_error("invalid length " + std::to_string(container_.size()) + ", expected " +
                            std::to_string(count_) + " elements" + context_);
      }
      return &container_[i];
    }
    auto it = container_.find(names_[i]);
    if (it == container_.end()) return import_error("missing field `" + std::string(names_[i]) + "`" + context_);
    return &*it;
  }

  EngineError type_error(size_t i, const Json& v, const char* expected) const {
    return import_error("invalid type: " + describe(v) + ", expected " + expected + " (field `" + names_[i] + "`" +
                        context_ + ")");
  }
  EngineError value_error(size_t i, const Json& v, const char* expected) const {
    return import_error("invalid value: " + describe(v) + ", expected " + expected + " (field `" + names_[i] +
                        "`" + context_ + ")");
  }

  EResult<uint64_t> u64(size_t i) const {
    ML_ASSIGN_OR_RETURN(const Json* v, get(i));
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) return value_error(i, *v, "u64");
    return type_error(i, *v, "u64");
  }
  EResult<uint32_t> u32(size_t i) const {
    ML_ASSIGN_OR_RETURN(const Json* v, get(i));
    if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(v->get<uint64_t>());
    }
    if (v->is_number_integer()) return value_error(i, *v, "u32");
    return type_error(i, *v, "u32");
  }
  EResult<int64_t> i64(size_t i) const {
    ML_ASSIGN_OR_RETURN(const Json* v, get(i));
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return value_error(i, *v, "i64");
      }
      return static_cast<int64_t>(v->get<uint64_t>());
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return type_error(i, *v, "i64");
  }
  EResult<bool> boolean(size_t i) const {
    ML_ASSIGN_OR_RETURN(const Json* v, get(i));
    if (v->is_boolean()) return v->get<bool>();
    return type_error(i, *v, "a boolean");
  }
  EResult<std::string> string(size_t i) const {
    ML_ASSIGN_OR_RETURN(const Json* v, get(i));
    if (v->is_string()) return v->get<std::string>();
    return type_error(i, *v, "a string");
  }

 private:
  const Json& container_;
  const char* const* names_;
  size_t count_;
  std::string context_;
};

// A record read for its structure; the payload is converted once the
// document-level checks have passed.
struct PendingRecord {
  Record record;
  const Json* payload;
};

EResult<PendingRecord> read_record(const Json& v, size_t index) {
  const std::string context = " in records[" + std::to_string(index) + "]";
  if (!v.is_object() && !v.is_array()) {
    return import_error("invalid type: " + describe(v) + ", expected a record object" + context);
  }
  Fields f(v, kRecordFields, 7, context);
  PendingRecord p;
  // Member order, so that the first fault reported is the first one written.
  ML_ASSIGN_OR_RETURN(p.record.id, f.u64(0));
  ML_ASSIGN_OR_RETURN(p.record.collection, f.string(1));
  ML_ASSIGN_OR_RETURN(p.record.version, f.u32(2));
  ML_ASSIGN_OR_RETURN(p.record.created_at, f.i64(3));
  ML_ASSIGN_OR_RETURN(p.record.updated_at, f.i64(4));
  ML_ASSIGN_OR_RETURN(p.record.deleted, f.boolean(5));
  ML_ASSIGN_OR_RETURN(p.payload, f.get(6));
  return p;
}

// Text form: the string's UTF-8 bytes. Binary form: an object whose one
// "__binary__" member holds a string, decoded leniently; other members ignored.
EResult<Bytes> read_payload(const Json& v, bool repeated_binary) {
  if (v.is_string()) return to_bytes(v.get_ref<const std::string&>());
  if (v.is_object() && !repeated_binary) {
    auto it = v.find("__binary__");
    if (it != v.end() && it->is_string()) {
      auto decoded = base64_decode_lenient(it->get_ref<const std::string&>());
      if (!decoded.ok()) return import_error(decoded.error());
      return std::move(decoded).value();
    }
  }
  return import_error("data did not match any variant of untagged enum PayloadValue");
}

}  // namespace

EResult<std::vector<Record>> read_export_document(std::string_view text) {
  try {
    // The library would skip a byte order mark; the document format has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
      return import_error("parse error at line 1, column 1: unexpected byte order mark");
    }
    // The library's lexer takes a NUL byte for the end of the input and would
    // accept whatever follows it; no JSON text contains one.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return import_error("parse error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte");
    }
    StrictBuilder builder;
    const bool parsed = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true);
    if (!parsed || builder.error) {
      return import_error(builder.error.value_or("parse error"));
    }
    const Json& doc = builder.root;
    if (!doc.is_object() && !doc.is_array()) {
      return import_error("invalid type: " + describe(doc) + ", expected an export document object");
    }

    Fields f(doc, kDocumentFields, 4, "");
    ML_ASSIGN_OR_RETURN(std::string format, f.string(0));
    ML_ASSIGN_OR_RETURN(uint32_t version, f.u32(1));
    ML_ASSIGN_OR_RETURN(std::string exported_at, f.string(2));
    (void)exported_at;  // checked for its type only
    ML_ASSIGN_OR_RETURN(const Json* list, f.get(3));
    if (!list->is_array()) return f.type_error(3, *list, "a sequence");

    std::vector<PendingRecord> pending;
    pending.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      ML_ASSIGN_OR_RETURN(PendingRecord p, read_record((*list)[i], i));
      pending.push_back(std::move(p));
    }

    if (format != EXPORT_FORMAT) return import_error("unexpected format: " + format);
    if (version != EXPORT_VERSION) return import_error("unsupported export version: " + std::to_string(version));

    std::vector<Record> records;
    records.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      ML_ASSIGN_OR_RETURN(pending[i].record.payload,
                          read_payload(*pending[i].payload, builder.payloads_with_repeated_binary.contains(i)));
      records.push_back(std::move(pending[i].record));
    }
    return records;
  } catch (const std::exception& e) {
    // Nothing above is expected to throw but allocation; keep it inside the engine.
    return import_error(e.what());
  }
}

}  // namespace ml
