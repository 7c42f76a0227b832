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

namespace ml {

namespace {

// JSON string escaping: only what JSON requires; every other byte goes out as is.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

EngineError invalid_data(std::string what) {
  return EngineError(IoError::with_message(IoCategory::InvalidData, std::move(what)));
}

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
