// History entry text: written by hand so that its bytes never depend on a JSON
// library's formatting choices (and so that writing cannot fail), read with a
// general JSON parser because old entries only need to be understood, not
// reproduced.
#include "storage/history_entry.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/utf8.h"
#include "storage/json_string.h"

namespace ml {

namespace {

// A damaged or foreign entry text is bad data, not a failing disk: it is a
// Serialization error. (Every caller skips such entries, whatever the kind.)
EngineError invalid_data(std::string what) { return EngineError::serialization(std::move(what)); }

}  // namespace

std::string encode_history_entry(const HistoryEntry& entry) {
  std::string out = "{\"created_at\":";
  out += std::to_string(entry.created_at);
  out += ",\"original_collection\":";
  append_json_string(out, entry.original_collection);
  out += ",\"payload\":";
  append_json_string(out, base64_encode(entry.payload));
  out += ",\"record_id\":";
  out += std::to_string(entry.record_id);
  out += ",\"version\":";
  out += std::to_string(entry.version);
  out += '}';
  return out;
}

EResult<HistoryEntry> decode_history_entry(ByteView payload) {
  using nlohmann::json;
  const std::string_view text = as_chars(payload);
  // The parser would skip a byte order mark; an entry text never has one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return invalid_data("history entry is not JSON: unexpected byte order mark");
  }
  // The parser takes a NUL byte for the end of the input and would accept
  // whatever follows it.
  if (text.find('\0') != std::string_view::npos) {
    return invalid_data("history entry is not JSON: unexpected NUL byte");
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.…] " tag; the rest says what and where.
    if (auto tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != std::string::npos) {
      what.erase(0, tag_end + 2);
    }
    return invalid_data("history entry is not JSON: " + what);
  }

  // Integers written with a sign, a fraction or an exponent, or too large for
  // 64 bits, arrive as number_integer or number_float and are refused here.
  const auto unsigned_member = [&](const char* name) -> std::optional<uint64_t> {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };

  HistoryEntry entry;
  auto record_id = unsigned_member("record_id");
  if (!record_id) return invalid_data("missing record_id");
  entry.record_id = *record_id;
  auto version = unsigned_member("version");
  if (!version) return invalid_data("missing version");
  entry.version = static_cast<uint32_t>(*version);

  if (auto it = doc.find("created_at"); it != doc.end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      entry.created_at = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      entry.created_at = static_cast<int64_t>(it->get<uint64_t>());
    }
  }
  if (auto it = doc.find("original_collection"); it != doc.end() && it->is_string()) {
    entry.original_collection = it->get<std::string>();
  }
  auto it = doc.find("payload");
  if (it == doc.end() || !it->is_string()) return invalid_data("missing payload");
  auto decoded = base64_decode_canonical(it->get_ref<const std::string&>());
  if (!decoded.ok()) return invalid_data("history payload is not Base64: " + decoded.error());
  entry.payload = std::move(decoded).value();
  return entry;
}

}  // namespace ml

namespace ml {
namespace {

// A cursor over an entry text in the writer's exact form. Every check errs on
// the side of "not this form": the full decoder then has the last word.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view text) : text_(text) {}

  bool literal(std::string_view lit) {
    if (text_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }

  // A JSON integer without sign, fraction or exponent that fits 64 bits.
  std::optional<uint64_t> unsigned_number() {
    const size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const uint64_t digit = uint64_t(text_[pos_] - '0');
      if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++pos_;
    }
    const size_t len = pos_ - start;
    if (len == 0 || (len > 1 && text_[start] == '0')) return std::nullopt;
    return v;
  }
  // Any JSON integer (an optional minus sign, no leading zeros); its value
  // does not matter to the key.
  bool any_integer() {
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const size_t len = pos_ - start;
    return len > 0 && !(len > 1 && text_[start] == '0');
  }
  // The body of a string without escapes or control characters, up to its
  // closing quote, which is consumed.
  std::optional<std::string_view> plain_string() {
    const size_t start = pos_;
    pos_ = plain_json_run_end(text_, pos_);
    if (pos_ == text_.size() || text_[pos_] != '"') return std::nullopt;
    std::string_view body = text_.substr(start, pos_ - start);
    ++pos_;
    return body;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<HistoryKey> canonical_key(std::string_view text) {
  CanonicalScan scan(text);
  if (!scan.literal("{\"created_at\":") || !scan.any_integer()) return std::nullopt;
  if (!scan.literal(",\"original_collection\":\"")) return std::nullopt;
  auto collection = scan.plain_string();
  if (!collection || !is_valid_utf8(as_bytes(*collection))) return std::nullopt;
  if (!scan.literal(",\"payload\":\"")) return std::nullopt;
  auto payload = scan.plain_string();
  if (!payload || !is_canonical_base64(*payload)) return std::nullopt;
  if (!scan.literal(",\"record_id\":")) return std::nullopt;
  auto record_id = scan.unsigned_number();
  if (!record_id || !scan.literal(",\"version\":")) return std::nullopt;
  auto version = scan.unsigned_number();
  if (!version || !scan.literal("}") || !scan.at_end()) return std::nullopt;
  return HistoryKey{*record_id, static_cast<uint32_t>(*version)};
}

}  // namespace

std::optional<HistoryKey> history_entry_key(ByteView payload) {
  if (auto key = canonical_key(as_chars(payload))) return key;
  EResult<HistoryEntry> entry = decode_history_entry(payload);
  if (!entry.ok()) return std::nullopt;
  return HistoryKey{entry->record_id, entry->version};
}

}  // namespace ml
