// Argument reading for the dispatcher. The wording of refusals follows one
// pattern, "invalid type: {what was sent}, expected {what fits}", so a caller
// can see at once which argument was wrong and why.
#include "ml-desktop/commands/args.h"

#include <optional>

namespace ml::desktop {
namespace {

using nlohmann::json;

// Whether a refusal may show the text of a string value. Where a value may be
// key material or a whole argument object sent as one string (a passphrase in
// the wrong place), the text is left out: refusals reach standard error.
enum class StringText { kShown, kHidden };

// What a JSON value is, for a refusal message.
std::string describe(const json& v, StringText text = StringText::kShown) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      if (text == StringText::kHidden) return "string";
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value of another kind";
  }
}

std::string integer_range(uint64_t max) { return "an integer from 0 to " + std::to_string(max); }

// A whole number of 0 or more. Parsed JSON holds those as unsigned, but values
// built in code may hold them as signed.
std::optional<uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

CmdResult<bool> Args::check_object() const {
  if (args_.is_null() || args_.is_object()) return true;
  return "invalid args for command `" + std::string(command_) + "`: expected a map of named arguments, got " +
         describe(args_, StringText::kHidden);
}

std::string Args::refuse(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
         std::string(detail);
}

CmdResult<const json*> Args::find(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return refuse(key, "missing required key `" + std::string(key) + "`");
}

CmdResult<uint64_t> Args::unsigned_in_range(std::string_view key, uint64_t max) const {
  ML_ASSIGN_OR_RETURN(const json* v, find(key));
  std::string expected = integer_range(max);
  // Floats are refused even when whole: the caller sent something that is not an
  // integer, and 2^64 and beyond only exist as floats here anyway.
  if (auto n = non_negative(*v); n && *n <= max) return *n;
  if (v->is_number_integer()) return refuse(key, "invalid value: " + describe(*v) + ", expected " + expected);
  return refuse(key, "invalid type: " + describe(*v) + ", expected " + expected);
}

CmdResult<uint64_t> Args::u64(std::string_view key) const { return unsigned_in_range(key, UINT64_MAX); }

CmdResult<uint32_t> Args::u32(std::string_view key) const {
  ML_ASSIGN_OR_RETURN(uint64_t n, unsigned_in_range(key, UINT32_MAX));
  return uint32_t(n);
}

CmdResult<const json*> Args::string_type(std::string_view key) const {
  ML_ASSIGN_OR_RETURN(const json* v, find(key));
  if (!v->is_string()) return refuse(key, "invalid type: " + describe(*v) + ", expected a string");
  return v;
}

CmdResult<Text> Args::string(std::string_view key) const {
  ML_ASSIGN_OR_RETURN(const json* v, string_type(key));
  return Text{v->get<std::string>()};
}

bool Args::absent(std::string_view key) const {
  // Null arguments have no key at all.
  if (!args_.is_object()) return true;
  auto it = args_.find(key);
  return it == args_.end() || it->is_null();
}

CmdResult<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  if (absent(key)) return std::optional<std::string>();
  ML_ASSIGN_OR_RETURN(Text text, string(key));
  return std::optional<std::string>(std::move(text.str));
}

CmdResult<std::optional<uint64_t>> Args::optional_u64(std::string_view key) const {
  if (absent(key)) return std::optional<uint64_t>();
  ML_ASSIGN_OR_RETURN(uint64_t n, u64(key));
  return std::optional<uint64_t>(n);
}

CmdResult<Text> Args::take_string(std::string_view key) {
  if (owned_ == nullptr) return string(key);
  ML_TRY(string_type(key));
  return Text{std::move((*owned_)[std::string(key)].get_ref<std::string&>())};
}

CmdResult<SecretBytes> Args::secret_string(std::string_view key) const {
  ML_ASSIGN_OR_RETURN(const json* v, find(key));
  // The value is not echoed: it is a secret.
  if (!v->is_string()) return refuse(key, "invalid type: expected a string");
  const auto& s = v->get_ref<const std::string&>();
  return SecretBytes(Bytes(s.begin(), s.end()));
}

CmdResult<Bytes> Args::byte_array(std::string_view key) const {
  ML_ASSIGN_OR_RETURN(const json* v, find(key));
  const std::string expected = "an array of integers from 0 to 255";
  if (!v->is_array())
    return refuse(key, "invalid type: " + describe(*v, StringText::kHidden) + ", expected " + expected);
  Bytes out;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    std::string where = " at index " + std::to_string(i);
    if (auto n = non_negative(e); n && *n <= 255) {
      out.push_back(uint8_t(*n));
    } else if (e.is_number_integer()) {  // negative, or above 255
      return refuse(key, "invalid value: " + describe(e) + where + ", expected an integer from 0 to 255");
    } else {
      return refuse(key, "invalid type: " + describe(e, StringText::kHidden) + where +
                             ", expected an integer from 0 to 255");
    }
  }
  return out;
}

}  // namespace ml::desktop
