// Conversion of engine values to the JSON answered by commands.
#include "ml-desktop/commands/dto.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "crypto/wipe.h"
#include "ml-desktop/commands/request.h"
#include "ml-desktop/commands/title.h"
#include "storage/json_string.h"

namespace ml::desktop {

Json record_dto(const Record& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["collection"] = utf8_lossy(as_bytes(r.collection));
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["deleted"] = r.deleted;
  j["payload"] = utf8_lossy(r.payload);
  return j;
}

namespace {

// What every answer about a saved version starts with.
Json history_head(const HistoryEntry& e) {
  Json j = Json::object();
  j["version"] = e.version;
  j["created_at"] = e.created_at;
  j["original_collection"] = utf8_lossy(as_bytes(e.original_collection));
  return j;
}

}  // namespace

Json history_dto(const HistoryEntry& e) {
  Json j = history_head(e);
  j["payload"] = utf8_lossy(e.payload);
  return j;
}

Json summary_dto(const Record& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["title"] = note_title(r.payload);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["size"] = r.payload.size();
  return j;
}

std::string lossy_prefix(ByteView payload, size_t chars) {
  // Each code point read takes one to four bytes, and telling where an
  // ill-formed sequence ends looks at most three bytes on: these bytes decide
  // the first `chars` code points.
  const size_t enough = chars > payload.size() / 4 ? payload.size() : chars * 4 + 3;
  std::string text = utf8_lossy(payload.subspan(0, std::min(enough, payload.size())));
  size_t at = 0;
  for (size_t n = 0; n < chars && at < text.size(); ++n) {
    const auto b = static_cast<unsigned char>(text[at]);
    at += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  text.resize(std::min(at, text.size()));
  return text;
}

Json history_summary_dto(const HistoryEntry& e) {
  Json j = history_head(e);
  j["size"] = e.payload.size();
  j["preview"] = lossy_prefix(e.payload, kPreviewChars);
  return j;
}

Json db_info(const std::string& path, uint32_t schema_version, uint64_t pages) {
  Json j = Json::object();
  j["path"] = utf8_lossy(as_bytes(path));
  j["schema_version"] = schema_version;
  j["pages"] = pages;
  return j;
}

// The text writer below leans on one fact about the JSON library's compact
// dump (no indent, ensure_ascii off): a string that is valid UTF-8 comes out
// as append_json_string writes it ('"', '\' and control characters escaped,
// \u00xx in lower case, every other byte as it is). Anything else takes the
// same lossy conversion the value tree gets.
namespace {

template <typename Int>
void append_number(std::string& out, Int v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

void append_lossy_string(std::string& out, ByteView bytes) {
  if (is_valid_utf8(bytes)) {
    append_json_string(out, as_chars(bytes));
  } else {
    append_json_string(out, utf8_lossy(bytes));
  }
}

void append_record(std::string& out, const Record& r) {
  out += "{\"id\":";
  append_number(out, r.id);
  out += ",\"collection\":";
  append_lossy_string(out, as_bytes(r.collection));
  out += ",\"created_at\":";
  append_number(out, r.created_at);
  out += ",\"updated_at\":";
  append_number(out, r.updated_at);
  out += r.deleted ? ",\"deleted\":true,\"payload\":" : ",\"deleted\":false,\"payload\":";
  append_lossy_string(out, r.payload);
  out += '}';
}

void append_history(std::string& out, const HistoryEntry& e) {
  out += "{\"version\":";
  append_number(out, e.version);
  out += ",\"created_at\":";
  append_number(out, e.created_at);
  out += ",\"original_collection\":";
  append_lossy_string(out, as_bytes(e.original_collection));
  out += ",\"payload\":";
  append_lossy_string(out, e.payload);
  out += '}';
}

// Room for the reply's own "{\"ok\":" and "}" around the text, so that the
// reply line can be made in the same buffer (see reply_line).
constexpr size_t kReplyRoom = 8;

}  // namespace

// A listing's text goes in blocks of this size once it outgrows the first.
constexpr size_t kListBlock = 1 << 20;

RecordListWriter::RecordListWriter(size_t expected_bytes) : expected_bytes_(expected_bytes) {
  out_.reserve(expected_bytes + kReplyRoom);
  out_ += '[';
}

void RecordListWriter::add(const Record& record) {
  if (!first_) out_ += ',';
  first_ = false;
  append_record(out_, record);
  if (out_.size() >= std::max(kListBlock, expected_bytes_)) {
    blocks_.push_back(std::move(out_));
    out_ = std::string();
    out_.reserve(kListBlock + kListBlock / 8);
  }
}

std::string RecordListWriter::finish() && {
  out_ += ']';
  if (blocks_.empty()) return std::move(out_);
  size_t total = out_.size();
  for (const std::string& b : blocks_) total += b.size();
  std::string all;
  all.reserve(total + kReplyRoom);
  for (std::string& b : blocks_) {
    all += b;
    secure_wipe(b.data(), b.size());
  }
  all += out_;
  secure_wipe(out_.data(), out_.size());
  return all;
}

void SummaryListWriter::add(const Record& r) { add(r, note_title(r.payload)); }

void SummaryListWriter::add(const Record& r, std::string_view title) {
  out_ += out_.size() == 1 ? "{\"id\":" : ",{\"id\":";
  append_number(out_, r.id);
  out_ += ",\"title\":";
  append_json_string(out_, title);  // always well-formed
  out_ += ",\"created_at\":";
  append_number(out_, r.created_at);
  out_ += ",\"updated_at\":";
  append_number(out_, r.updated_at);
  out_ += ",\"size\":";
  append_number(out_, r.payload.size());
  out_ += '}';
}

std::string SummaryListWriter::finish() && {
  out_ += ']';
  return std::move(out_);
}

std::string record_list_text(const std::vector<Record>& records) {
  // Fixed members and numbers take about 100 bytes; escapes are rare.
  size_t estimate = 2;
  for (const Record& r : records) estimate += 110 + r.collection.size() + r.payload.size();
  RecordListWriter writer(estimate);
  for (const Record& r : records) writer.add(r);
  return std::move(writer).finish();
}

std::string history_list_text(const std::vector<HistoryEntry>& entries) {
  size_t estimate = 2 + kReplyRoom;
  for (const HistoryEntry& e : entries) estimate += 100 + e.original_collection.size() + e.payload.size();
  std::string out;
  out.reserve(estimate);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    append_history(out, entries[i]);
  }
  out += ']';
  return out;
}

std::string json_string_text(std::string_view s) {
  if (!is_valid_utf8(as_bytes(s))) return dump_compact(Json(std::string(s)));
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);
  append_json_string(out, s);
  return out;
}

}  // namespace ml::desktop
