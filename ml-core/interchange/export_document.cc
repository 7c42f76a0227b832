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
// through its own event handler, which knows where in the document it is and
// turns each record into a Record as soon as it is complete.
#include "interchange/export_document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/utf8.h"
#include "storage/json_string.h"

namespace ml {

using Json = nlohmann::ordered_json;

std::string civil_utc_timestamp(int64_t unix_seconds) {
  using namespace std::chrono;
  // The text has room for four year digits: times before the epoch read as the
  // epoch, times after 9999 as the last second of that year. (The calendar
  // types could go to year 32767, but not over the whole int64 range.)
  constexpr int64_t kLast = sys_seconds{sys_days{year{9999} / December / 31}}.time_since_epoch().count() + 86399;
  const sys_seconds t{seconds{std::clamp<int64_t>(unix_seconds, 0, kLast)}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};

  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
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

// In the string-literal form the layout's text is escaped as it is written and
// each string value is escaped twice in one pass (append_json_string_in_string):
// the document is valid UTF-8 throughout (collections are checked, payloads
// that are not UTF-8 go out in Base64), so escaping it piece by piece gives the
// bytes of escaping it whole. Numbers, "true"/"false" and Base64 need no escape.
void ExportWriter::layout(std::string_view text) {
  if (form_ == Form::Size) {
    size_ += text.size();
  } else if (form_ == Form::Document) {
    out_ += text;
  } else {
    append_json_string_body(out_, text);
  }
}

namespace {

// The length of `s` quoted and escaped as append_json_string writes it.
uint64_t json_string_size(std::string_view s) {
  uint64_t n = 2 + s.size();
  for (size_t i = plain_json_run_end(s, 0); i < s.size(); i = plain_json_run_end(s, i + 1)) {
    switch (s[i]) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
        n += 1;
        break;
      default:
        n += 5;  // \u00xx
    }
  }
  return n;
}

template <typename Int>
void counted_number(ExportWriter::Form form, std::string& out, uint64_t& size, Int v) {
  if (form == ExportWriter::Form::Size) {
    char buf[24];
    size += uint64_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  } else {
    append_number(out, v);
  }
}

}  // namespace

void ExportWriter::number(uint64_t v) { counted_number(form_, out_, size_, v); }
void ExportWriter::number(int64_t v) { counted_number(form_, out_, size_, v); }

void ExportWriter::string_value(std::string_view s) {
  if (form_ == Form::Size) {
    size_ += json_string_size(s);
  } else if (form_ == Form::Document) {
    append_json_string(out_, s);
  } else {
    append_json_string_in_string(out_, s);
  }
}

ExportWriter::ExportWriter(int64_t unix_seconds, Form form) : form_(form) {
  if (form_ == Form::StringLiteral) out_ = "\"";
  layout("{\n  \"format\": ");
  string_value(EXPORT_FORMAT);
  layout(",\n  \"version\": ");
  number(uint64_t{EXPORT_VERSION});
  layout(",\n  \"exported_at\": ");
  string_value(civil_utc_timestamp(unix_seconds));
  layout(",\n  \"records\": [");
}

void ExportWriter::reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

Status ExportWriter::add(const Record& r) {
  if (!is_valid_utf8(as_bytes(r.collection))) {
    // Let the library say what it says about such a string.
    try {
      (void)Json(r.collection).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return EngineError::export_format(library_message(e));
    }
  }
  layout(empty_ ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ");
  empty_ = false;
  number(r.id);
  layout(",\n      \"collection\": ");
  string_value(r.collection);
  layout(",\n      \"version\": ");
  number(uint64_t{r.version});
  layout(",\n      \"created_at\": ");
  number(r.created_at);
  layout(",\n      \"updated_at\": ");
  number(r.updated_at);
  layout(r.deleted ? ",\n      \"deleted\": true,\n      \"payload\": " : ",\n      \"deleted\": false,\n      \"payload\": ");
  if (is_valid_utf8(r.payload)) {
    string_value(as_chars(r.payload));
  } else {
    layout("{\n        \"__binary__\": ");
    if (form_ == Form::Size) {
      size_ += 2 + (r.payload.size() + 2) / 3 * 4;  // Base64 needs no escape
    } else {
      string_value(base64_encode(r.payload));
    }
    layout("\n      }");
  }
  layout("\n    }");
  return {};
}

void ExportWriter::close() {
  layout(empty_ ? "]\n}" : "\n  ]\n}");
  if (form_ == Form::StringLiteral) out_ += '"';
}

std::string ExportWriter::finish() && {
  close();
  return std::move(out_);
}

uint64_t ExportWriter::finish_size() && {
  close();
  return size_;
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

constexpr const char* kDocumentFields[] = {"format", "version", "exported_at", "records"};
constexpr const char* kRecordFields[] = {"id", "collection", "version", "created_at", "updated_at", "deleted", "payload"};
constexpr size_t kNotAMember = SIZE_MAX;

template <size_t N>
size_t member_index(const std::string& key, const char* const (&fields)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (key == fields[i]) return i;
  return kNotAMember;
}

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

// The known members of one object of the document (or of its positional
// array form) as the reader met them: scalars as they are, a container as an
// empty one of its kind (its kind is all a check ever names), the payload as a
// null that only says it was there (the reader keeps the payload itself).
template <size_t N>
struct Members {
  bool positional = false;
  size_t elements = 0;  // positional form: how many values it had
  std::array<std::optional<Json>, N> values;
};

// Reads the members of one object (or positional array) of the document.
template <size_t N>
class Fields {
 public:
  Fields(const Members<N>& members, const char* const (&names)[N], std::string context)
      : members_(members), names_(names), context_(std::move(context)) {}

  // The value of member `i`, or a missing/length error.
  EResult<const Json*> get(size_t i) const {
    if (members_.positional) {
      if (members_.elements != N) {
        return import_error("invalid length " + std::to_string(members_.elements) + ", expected " +
                            std::to_string(N) + " elements" + context_);
      }
      return &*members_.values[i];
    }
    if (!members_.values[i]) return import_error("missing field `" + std::string(names_[i]) + "`" + context_);
    return &*members_.values[i];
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
  const Members<N>& members_;
  const char* const (&names_)[N];
  std::string context_;
};

// The payload of the record being read, in whichever form it came.
struct PayloadValue {
  enum class Form { Text, Object, Other } form = Form::Other;
  Bytes text;                         // Text
  unsigned binary_members = 0;        // Object: how many "__binary__" members
  std::optional<std::string> binary;  // Object: the value of "__binary__" when it is a string
};

// Text form: the string's UTF-8 bytes. Binary form: an object whose one
// "__binary__" member holds a string, decoded leniently; other members ignored.
EResult<Bytes> payload_bytes(PayloadValue& p) {
  if (p.form == PayloadValue::Form::Text) return std::move(p.text);
  if (p.form == PayloadValue::Form::Object && p.binary_members == 1 && p.binary) {
    auto decoded = base64_decode_lenient(*p.binary);
    if (!decoded.ok()) return import_error(decoded.error());
    return std::move(decoded).value();
  }
  return import_error("data did not match any variant of untagged enum PayloadValue");
}

// Reads the document in one pass of the JSON library's event parser, turning
// each record into a Record as soon as it is complete; no value tree of the
// document is built, so memory follows the records' own size. The checks and
// their precedence are those of reading the whole document first:
//   1. syntax faults, trailing content, repeated known members, nesting too
//      deep (these end the pass at once);
//   2. the document's own members, in member order (missing, wrong type);
//   3. the first record whose structure is faulty (missing, wrong type);
//   4. `format`, then `version`;
//   5. the first payload that matches neither form or is not Base64.
// Later faults are remembered while the pass goes on to find earlier kinds.
class DocumentReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Event parser interface.
  bool null() { return scalar([] { return Json(nullptr); }); }
  bool boolean(bool v) { return scalar([v] { return Json(v); }); }
  bool number_integer(number_integer_t v) { return scalar([v] { return Json(v); }); }
  bool number_unsigned(number_unsigned_t v) { return scalar([v] { return Json(v); }); }
  bool number_float(number_float_t v, const string_t&) { return scalar([v] { return Json(v); }); }
  bool string(string_t& v) { return scalar([&v] { return Json(std::move(v)); }, &v); }
  bool binary(binary_t& v) { return scalar([&v] { return Json::binary(std::move(v)); }); }
  bool start_object(std::size_t) { return open(/*is_array=*/false); }
  bool start_array(std::size_t) { return open(/*is_array=*/true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    pass_error_ = library_message(ex);
    return false;
  }

  // After a pass without a fault of kind 1: the records or the first fault.
  EResult<std::vector<Record>> result();
  const std::optional<std::string>& pass_error() const { return pass_error_; }

 private:
  // Where a container sits in the document, as far as the reader cares.
  enum class Place { Document, Records, Record, Payload };
  struct Frame {
    Place place;
    bool is_array;
    size_t next_index = 0;         // arrays: position of the next element
    size_t member = kNotAMember;   // objects: the known member whose value comes next
    bool binary_member = false;    // Payload: the value that comes next is "__binary__"'s
    unsigned seen = 0;             // Document, Record objects: one bit per known member met
  };
  // Where the next value goes.
  enum class Into { Nothing, Root, DocumentMember, RecordsElement, RecordMember, BinaryValue };
  struct Target {
    Into into;
    size_t index = 0;
  };

  Target next_target();
  template <typename MakeJson>
  bool scalar(MakeJson make, string_t* text = nullptr);
  bool open(bool is_array);
  bool close();
  void push(Place place, bool is_array) { frames_.push_back(Frame{place, is_array}); }
  void finish_record();
  void structure_fault(EngineError e) {
    if (!structure_error_) structure_error_ = std::move(e);
    records_ = {};  // never returned now
  }
  std::string record_context() const { return " in records[" + std::to_string(record_index_) + "]"; }

  std::vector<Frame> frames_;
  size_t skipped_depth_ = 0;  // open containers inside values nobody reads
  std::optional<std::string> pass_error_;

  std::optional<Json> root_;  // a document that is not a container
  Members<4> document_;

  size_t record_index_ = 0;
  Members<7> record_;
  PayloadValue payload_;

  std::vector<Record> records_;
  std::optional<EngineError> structure_error_;
  std::optional<EngineError> payload_error_;
};

DocumentReader::Target DocumentReader::next_target() {
  if (skipped_depth_ > 0) return {Into::Nothing};
  if (frames_.empty()) return {Into::Root};
  Frame& f = frames_.back();
  size_t index;
  if (f.is_array) {
    index = f.next_index++;
  } else {
    index = std::exchange(f.member, kNotAMember);
  }
  switch (f.place) {
    case Place::Document:
      return index < std::size(kDocumentFields) ? Target{Into::DocumentMember, index} : Target{Into::Nothing};
    case Place::Records:
      return {Into::RecordsElement, index};
    case Place::Record:
      return index < std::size(kRecordFields) ? Target{Into::RecordMember, index} : Target{Into::Nothing};
    case Place::Payload:
      return std::exchange(f.binary_member, false) ? Target{Into::BinaryValue} : Target{Into::Nothing};
  }
  return {Into::Nothing};
}

bool DocumentReader::key(string_t& k) {
  if (skipped_depth_ > 0) return true;
  Frame& f = frames_.back();
  if (f.place == Place::Document || f.place == Place::Record) {
    const size_t i = f.place == Place::Document ? member_index(k, kDocumentFields) : member_index(k, kRecordFields);
    if (i != kNotAMember) {
      if (f.seen & (1u << i)) {
        pass_error_ = "duplicate field `" + k + "`" + (f.place == Place::Record ? record_context() : "");
        return false;
      }
      f.seen |= 1u << i;
    }
    f.member = i;
  } else if (f.place == Place::Payload && k == "__binary__") {
    // Given twice it is not a syntax fault but a payload of neither form.
    ++payload_.binary_members;
    f.binary_member = true;
  }
  return true;
}

constexpr size_t kRecordPayload = 6;

template <typename MakeJson>
bool DocumentReader::scalar(MakeJson make, string_t* text) {
  const Target t = next_target();
  switch (t.into) {
    case Into::Nothing:
      break;
    case Into::Root:
      root_ = make();
      break;
    case Into::DocumentMember:
      document_.values[t.index] = make();
      break;
    case Into::RecordsElement:
      record_index_ = t.index;
      if (!structure_error_) {
        structure_fault(import_error("invalid type: " + describe(make()) + ", expected a record object" +
                                     record_context()));
      }
      break;
    case Into::RecordMember:
      if (t.index == kRecordPayload) {
        record_.values[t.index] = Json(nullptr);
        payload_.form = text ? PayloadValue::Form::Text : PayloadValue::Form::Other;
        if (text) payload_.text = to_bytes(*text);
      } else {
        record_.values[t.index] = make();
      }
      break;
    case Into::BinaryValue:
      if (text) {
        payload_.binary = std::move(*text);
      } else {
        payload_.binary.reset();
      }
      break;
  }
  return true;
}

bool DocumentReader::open(bool is_array) {
  if (frames_.size() + skipped_depth_ >= MAX_EXPORT_DEPTH) {
    pass_error_ = "nesting too deep: more than " + std::to_string(MAX_EXPORT_DEPTH) + " levels";
    return false;
  }
  const Target t = next_target();
  Json empty = is_array ? Json::array() : Json::object();
  switch (t.into) {
    case Into::Nothing:
      ++skipped_depth_;
      break;
    case Into::Root:
      document_.positional = is_array;
      push(Place::Document, is_array);
      break;
    case Into::DocumentMember:
      document_.values[t.index] = std::move(empty);
      if (t.index == 3 && is_array) {
        push(Place::Records, is_array);
      } else {
        ++skipped_depth_;
      }
      break;
    case Into::RecordsElement:
      record_index_ = t.index;
      record_ = Members<7>{};
      record_.positional = is_array;
      payload_ = PayloadValue{};
      push(Place::Record, is_array);
      break;
    case Into::RecordMember:
      if (t.index == kRecordPayload) {
        record_.values[t.index] = Json(nullptr);
        if (!is_array) {
          payload_.form = PayloadValue::Form::Object;
          push(Place::Payload, is_array);
          break;
        }
        payload_.form = PayloadValue::Form::Other;
      } else {
        record_.values[t.index] = std::move(empty);
      }
      ++skipped_depth_;
      break;
    case Into::BinaryValue:
      payload_.binary.reset();
      ++skipped_depth_;
      break;
  }
  return true;
}

bool DocumentReader::close() {
  if (skipped_depth_ > 0) {
    --skipped_depth_;
    return true;
  }
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.place == Place::Document) document_.elements = f.next_index;
  if (f.place == Place::Record) {
    record_.elements = f.next_index;
    finish_record();
  }
  return true;
}

void DocumentReader::finish_record() {
  // Member order, so that the first fault reported is the first one written.
  EResult<Record> read = [&]() -> EResult<Record> {
    Fields<7> f(record_, kRecordFields, record_context());
    Record r;
    ML_ASSIGN_OR_RETURN(r.id, f.u64(0));
    ML_ASSIGN_OR_RETURN(r.collection, f.string(1));
    ML_ASSIGN_OR_RETURN(r.version, f.u32(2));
    ML_ASSIGN_OR_RETURN(r.created_at, f.i64(3));
    ML_ASSIGN_OR_RETURN(r.updated_at, f.i64(4));
    ML_ASSIGN_OR_RETURN(r.deleted, f.boolean(5));
    ML_TRY(f.get(kRecordPayload));
    return r;
  }();
  if (!read.ok()) return structure_fault(std::move(read).error());
  // A record fault comes before any payload fault; after one of either kind
  // no payload needs decoding any more.
  if (structure_error_ || payload_error_) return;
  EResult<Bytes> payload = payload_bytes(payload_);
  if (!payload.ok()) {
    payload_error_ = std::move(payload).error();
    records_ = {};
    return;
  }
  read->payload = std::move(payload).value();
  records_.push_back(std::move(read).value());
}

EResult<std::vector<Record>> DocumentReader::result() {
  if (root_) return import_error("invalid type: " + describe(*root_) + ", expected an export document object");
  Fields<4> f(document_, kDocumentFields, "");
  ML_ASSIGN_OR_RETURN(std::string format, f.string(0));
  ML_ASSIGN_OR_RETURN(uint32_t version, f.u32(1));
  ML_ASSIGN_OR_RETURN(std::string exported_at, f.string(2));
  (void)exported_at;  // checked for its type only
  ML_ASSIGN_OR_RETURN(const Json* list, f.get(3));
  if (!list->is_array()) return f.type_error(3, *list, "a sequence");
  if (structure_error_) return *structure_error_;
  if (format != EXPORT_FORMAT) return import_error("unexpected format: " + format);
  if (version != EXPORT_VERSION) return import_error("unsupported export version: " + std::to_string(version));
  if (payload_error_) return *payload_error_;
  return std::move(records_);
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
    DocumentReader reader;
    const bool parsed = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true);
    if (!parsed || reader.pass_error()) return import_error(reader.pass_error().value_or("parse error"));
    return reader.result();
  } catch (const std::exception& e) {
    // Nothing above is expected to throw but allocation; keep it inside the engine.
    return import_error(e.what());
  }
}

}  // namespace ml
