// The request path shared by the command-line program and the window's bridge.
#include "ml-desktop/commands/request.h"

#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "crypto/wipe.h"
#include "ml-desktop/commands/dispatcher.h"
#include "search/unicode_props.h"

namespace ml::desktop {
namespace {

using nlohmann::json;

// What is wrong at the place a parse stopped, in words of our own. The JSON
// library's message also quotes the text it last read ("last read: '…'"), which
// may be part of a passphrase, so only its fixed description is looked at, and
// only to pick one of these words.
std::string fault_kind(const nlohmann::detail::exception& e) {
  if (e.id == 406) return "number out of range";  // the library's "number overflow parsing '…'"
  // "… syntax error while parsing <context> - <description>; last read: '<text>'"
  std::string_view what = e.what();
  const size_t dash = what.find(" - ");
  if (dash == std::string_view::npos) return "malformed JSON";
  std::string_view description = what.substr(dash + 3);
  description = description.substr(0, description.find("; last read: "));
  static constexpr std::pair<std::string_view, std::string_view> kLexerFaults[] = {
      {"invalid string: forbidden character after backslash", "invalid escape"},
      {"invalid string: '\\u' must be followed by 4 hex digits", "invalid escape"},
      {"invalid string: surrogate", "unpaired surrogate escape"},
      {"invalid string: control character", "unescaped control character"},
      {"invalid string: ill-formed UTF-8", "invalid UTF-8"},
      {"invalid string: missing closing quote", "unterminated string"},
      {"invalid number", "invalid number"},
      {"invalid literal", "invalid literal"},
      {"invalid BOM", "invalid byte order mark"},
  };
  for (const auto& [start, kind] : kLexerFaults)
    if (description.starts_with(start)) return std::string(kind);
  // The parser's own faults name token kinds only, never text:
  // "unexpected '}'; expected string literal".
  if (description.starts_with("unexpected ")) return std::string(description);
  return "malformed JSON";
}

// The reply lines of the out-of-memory answers, written without building
// anything (the messages need no escaping).
constexpr std::string_view kNotRunLine = "{\"error\":\"out of memory: the request was not run\"}\n";
constexpr std::string_view kNoAnswerLine =
    "{\"error\":\"out of memory: the command ran, but its answer could not be written\"}\n";

// Wipes every string of `root` and frees its elements bottom-up, leaving it
// null, without allocating anything. The library's destructor first gathers
// the elements of a large array or object into a list of their own: more
// memory, just when memory has run out. Each pass walks down from the root to
// a structure whose last element holds nothing more, and removes elements
// there; the root of a request is at most MAX_REQUEST_DEPTH levels deep.
void wipe_and_dismantle(json& root) noexcept {
  for (;;) {
    json* node = &root;
    for (;;) {
      if (!node->is_structured() || node->empty()) break;
      json& last = node->is_array() ? node->back() : (--node->end()).value();
      if (last.is_structured() && !last.empty()) {
        node = &last;
        continue;
      }
      if (last.is_string()) wipe_string(last.get_ref<std::string&>());
      if (node->is_array()) {
        node->get_ref<json::array_t&>().pop_back();
      } else {
        auto& members = node->get_ref<json::object_t&>();
        members.erase(std::prev(members.end()));
      }
    }
    if (node == &root) break;  // else `node` is empty now: its parent removes it next pass
  }
  if (root.is_string()) wipe_string(root.get_ref<std::string&>());
  root = nullptr;
}

std::string syntax_fault(size_t offset, std::string_view kind) {
  return "syntax error at byte " + std::to_string(offset) + ": " + std::string(kind);
}

// --- long strings -------------------------------------------------------------
// The library's lexer keeps two growing copies of the token it reads (its raw
// bytes, for messages, and the decoded value), and its builder copies the
// value once more: an export document sent as one string would cost three
// times its size beside the request text. String values from kLongString
// bytes on are therefore decoded here, straight into their final place, and
// the rest of the request (each of them emptied) goes to the library as any
// request does. Whatever either step finds wrong sends the whole text through
// the library once more, which words the refusal as it always has.
constexpr size_t kLongString = 64 * 1024;

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<uint32_t> hex4(std::string_view raw, size_t at) {
  if (raw.size() - at < 4 || at > raw.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = raw[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// The value of a string literal from its bytes between the quotes, by the
// library's strict rules; nothing where it would refuse them (a control
// character, an unknown escape, an unpaired surrogate, ill-formed UTF-8).
std::optional<std::string> decode_string_literal(std::string_view raw) {
  if (!is_valid_utf8(as_bytes(raw))) return std::nullopt;  // escapes are ASCII: they change nothing here
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t plain = i;
    while (plain < raw.size() && raw[plain] != '\\' && uint8_t(raw[plain]) >= 0x20) ++plain;
    out.append(raw, i, plain - i);
    if (plain == raw.size()) break;
    if (raw[plain] != '\\' || plain + 1 == raw.size()) return std::nullopt;
    i = plain + 2;
    switch (raw[plain + 1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<uint32_t> cp = hex4(raw, i);
        if (!cp) return std::nullopt;
        i += 4;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (raw.size() - i < 2 || raw[i] != '\\' || raw[i + 1] != 'u') return std::nullopt;
          std::optional<uint32_t> low = hex4(raw, i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        char utf8[4];
        out.append(utf8, unicode::encode_utf8(char32_t(*cp), utf8));
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// A request text with its long string values taken out: `skeleton` is the
// text with each of them emptied, `ordinals` says which string tokens (keys
// and values, counted from 0 in text order) they were.
struct SplitRequest {
  std::string skeleton;
  std::vector<size_t> ordinals;
  std::vector<std::string> values;

  SplitRequest() = default;
  SplitRequest(SplitRequest&&) = default;  // never copied: `values` may be a whole document
  SplitRequest& operator=(SplitRequest&&) = default;
  ~SplitRequest() {
    for (std::string& v : values) wipe_string(v);
  }
};

// Nothing when the text holds no long string value, or when the split is not
// certain to read as the library would read the whole text (a long key, a
// string that does not end, a literal it would refuse).
std::optional<SplitRequest> split_long_strings(std::string_view text) {
  if (text.size() < kLongString) return std::nullopt;
  std::optional<SplitRequest> split(std::in_place);
  size_t copied = 0;
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    size_t end = i + 1;  // the closing quote
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    if (end - i - 1 >= kLongString) {
      size_t next = end + 1;
      while (next < text.size() && is_json_whitespace(text[next])) ++next;
      if (next < text.size() && text[next] == ':') return std::nullopt;
      std::optional<std::string> value = decode_string_literal(text.substr(i + 1, end - i - 1));
      if (!value) return std::nullopt;
      split->skeleton.append(text, copied, i + 1 - copied);  // through the opening quote
      copied = end;                                         // from the closing quote
      split->ordinals.push_back(ordinal);
      split->values.push_back(std::move(*value));
    }
    ++ordinal;
    i = end;
  }
  if (split->values.empty()) return std::nullopt;
  split->skeleton.append(text, copied, text.size() - copied);
  return split;
}

// What the builder puts where a long string goes: no string read from a JSON
// text holds the byte 0xFF, so none can be taken for one.
std::string long_string_marker(size_t index) { return "\xFF" + std::to_string(index); }

// Puts each long string where its marker is (a value a later duplicate key
// replaced has no marker left, and is dropped with the split).
void place_long_strings(json& root, SplitRequest& split) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json* j = pending.back();
    pending.pop_back();
    if (j->is_structured()) {
      for (auto& item : *j) pending.push_back(&item);
      continue;
    }
    if (!j->is_string()) continue;
    std::string& s = j->get_ref<std::string&>();
    if (s.empty() || s[0] != '\xFF') continue;
    const size_t index = std::stoul(s.substr(1));
    s = std::move(split.values[index]);
  }
}

// Builds the value with the library's own builder while counting the levels:
// the first level beyond MAX_REQUEST_DEPTH stops the parse before it is built.
// String values and keys are wiped in the parser's buffer once copied out.
// Given the ordinals of long strings taken out of the text, puts markers for
// them (see place_long_strings).
class BoundedBuilder {
 public:
  explicit BoundedBuilder(json& out, const std::vector<size_t>* long_ordinals = nullptr)
      : dom_(out, /*allow_exceptions=*/false), long_ordinals_(long_ordinals) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) { return dom_.number_float(v, text); }
  bool string(json::string_t& s) {
    if (long_ordinals_ != nullptr && next_long_ < long_ordinals_->size() &&
        (*long_ordinals_)[next_long_] == ordinal_) {
      ++ordinal_;
      std::string marker = long_string_marker(next_long_++);
      return dom_.string(marker);
    }
    ++ordinal_;
    bool ok = dom_.string(s);
    wipe_string(s);
    return ok;
  }
  bool binary(json::binary_t& b) { return dom_.binary(b); }
  bool key(json::string_t& k) {
    ++ordinal_;
    bool ok = dom_.key(k);
    wipe_string(k);
    return ok;
  }
  bool start_object(size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // `position` is the number of bytes read, the faulty one included.
  bool parse_error(size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    fault_ = syntax_fault(position == 0 ? 0 : position - 1, fault_kind(e));
    return false;
  }

  const std::string& fault() const { return fault_; }

 private:
  bool enter() {
    if (++depth_ <= MAX_REQUEST_DEPTH) return true;
    fault_ = "nesting too deep";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  std::string fault_;
  const std::vector<size_t>* long_ordinals_;
  size_t ordinal_ = 0;
  size_t next_long_ = 0;
};

}  // namespace

void wipe_string(std::string& s) {
  if (!s.empty()) secure_wipe(s.data(), s.size());
  s.clear();
}

void wipe_strings(json& root) noexcept {
  try {
    std::vector<json*> pending{&root};
    while (!pending.empty()) {
      json* j = pending.back();
      pending.pop_back();
      if (j->is_string()) {
        wipe_string(j->get_ref<std::string&>());
      } else if (j->is_structured()) {
        for (auto& item : *j) pending.push_back(&item);
      }
    }
  } catch (const std::bad_alloc&) {
    // The walk's own list could not grow: what it had not reached yet is
    // freed unwiped. Failing the request for that would gain nothing.
  }
}

std::string too_long_refusal(size_t max_bytes) { return "longer than " + std::to_string(max_bytes) + " bytes"; }

namespace {

// One strict parse of `text` through the library; with `split`, of its
// skeleton, the long strings then put in place.
CmdResult<json> parse_with_library(std::string_view text, SplitRequest* split) {
  json value;
  BoundedBuilder builder(value, split != nullptr ? &split->ordinals : nullptr);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
    if (parsed && split != nullptr) place_long_strings(value, *split);
  } catch (const std::bad_alloc&) {
    wipe_and_dismantle(value);
    throw;
  }
  if (!parsed) {
    wipe_strings(value);  // whatever was built before the fault
    return builder.fault().empty() ? std::string("malformed JSON") : builder.fault();
  }
  return value;
}

}  // namespace

CmdResult<json> parse_request_text(std::string_view text) {
  if (text.size() > MAX_REQUEST_BYTES) return too_long_refusal(MAX_REQUEST_BYTES);
  // The parser would take a NUL byte for the end of the text and accept
  // whatever follows it.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return syntax_fault(nul, "NUL byte");
  if (std::optional<SplitRequest> split = split_long_strings(text)) {
    CmdResult<json> value = parse_with_library(split->skeleton, &*split);
    if (value) return value;
    // The skeleton's positions are not the text's: the refusal comes from the whole.
  }
  return parse_with_library(text, nullptr);
}

namespace {

// `release_text` runs once the text is parsed, before the command runs.
template <typename Release>
Answer answer_parsed_request(AppState& state, Env& env, std::string_view text, Release&& release_text) {
  json request;
  try {
    CmdResult<json> parsed = parse_request_text(text);
    release_text();
    if (!parsed) return "invalid request: " + parsed.error();
    request = std::move(parsed).value();
    // dispatch catches whatever a command throws: a std::bad_alloc that leaves
    // it came before the command ran (finding it, checking the arguments).
    Answer answer = [&]() -> Answer {
      if (!request.is_object()) return std::string("invalid request: expected a JSON object");
      auto cmd = request.find("cmd");
      if (cmd == request.end() || !cmd->is_string())
        return std::string("invalid request: expected a string member \"cmd\"");
      json no_args;
      auto args = request.find("args");
      // Handed over as arguments the command may take strings out of: they
      // may be a whole export document, which is not copied again.
      return dispatch(state, env, cmd->get_ref<const std::string&>(),
                      args == request.end() ? std::move(no_args) : std::move(*args));
    }();
    wipe_strings(request);
    return answer;
  } catch (const std::bad_alloc&) {
    wipe_and_dismantle(request);
    return std::string(OUT_OF_MEMORY_NOT_RUN);
  }
}

}  // namespace

Answer answer_request(AppState& state, Env& env, std::string_view text) {
  return answer_parsed_request(state, env, text, [] {});
}

Answer answer_owned_request(AppState& state, Env& env, std::string&& text) {
  return answer_parsed_request(state, env, text, [&] {
    wipe_string(text);
    std::string().swap(text);
  });
}

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool write_reply_line(std::ostream& out, const Answer& answer) {
  try {
    if (const std::string* text = answer ? answer.json_text() : nullptr) {
      // Written in its pieces: an answer of megabytes is not copied once more.
      out << "{\"ok\":" << *text << "}\n";
    } else {
      out << reply_line(answer) << '\n';
    }
  } catch (const std::bad_alloc&) {
    out.write(kNoAnswerLine.data(), std::streamsize(kNoAnswerLine.size()));
  }
  out.flush();
  return bool(out);
}

bool write_not_run_reply_line(std::ostream& out) {
  out.write(kNotRunLine.data(), std::streamsize(kNotRunLine.size()));
  out.flush();
  return bool(out);
}

std::string reply_line(const Answer& answer) {
  try {
    if (const std::string* text = answer ? answer.json_text() : nullptr) {
      std::string line;
      line.reserve(text->size() + 7);
      line += "{\"ok\":";
      line += *text;
      line += '}';
      return line;
    }
    Json reply = Json::object();
    if (answer) {
      reply["ok"] = answer.value();
    } else {
      reply["error"] = answer.error();
    }
    return dump_compact(reply);
  } catch (const std::bad_alloc&) {
    return std::string(kNoAnswerLine.substr(0, kNoAnswerLine.size() - 1));
  }
}

std::string reply_line(Answer&& answer) {
  if (!answer || answer.json_text() == nullptr) return reply_line(static_cast<const Answer&>(answer));
  std::string line = *std::move(answer).take_json_text();
  try {
    line.insert(0, "{\"ok\":");
    line += '}';
  } catch (const std::bad_alloc&) {
    return std::string(kNoAnswerLine.substr(0, kNoAnswerLine.size() - 1));
  }
  return line;
}

}  // namespace ml::desktop
