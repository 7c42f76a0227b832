// The request path shared by the command-line program and the window's bridge.
#include "ml-desktop/commands/request.h"

#include <iterator>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

#include "crypto/wipe.h"
#include "ml-desktop/commands/dispatcher.h"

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

// Builds the value with the library's own builder while counting the levels:
// the first level beyond MAX_REQUEST_DEPTH stops the parse before it is built.
// String values and keys are wiped in the parser's buffer once copied out.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) { return dom_.number_float(v, text); }
  bool string(json::string_t& s) {
    bool ok = dom_.string(s);
    wipe_string(s);
    return ok;
  }
  bool binary(json::binary_t& b) { return dom_.binary(b); }
  bool key(json::string_t& k) {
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

CmdResult<json> parse_request_text(std::string_view text) {
  if (text.size() > MAX_REQUEST_BYTES) return too_long_refusal(MAX_REQUEST_BYTES);
  // The parser would take a NUL byte for the end of the text and accept
  // whatever follows it.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return syntax_fault(nul, "NUL byte");
  json value;
  BoundedBuilder builder(value);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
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

Answer answer_request(AppState& state, Env& env, std::string_view text) {
  json request;
  try {
    CmdResult<json> parsed = parse_request_text(text);
    if (!parsed) return "invalid request: " + parsed.error();
    request = std::move(parsed).value();
    // dispatch catches whatever a command throws: a std::bad_alloc that leaves
    // it came before the command ran (finding it, checking the arguments).
    Answer answer = [&]() -> Answer {
      if (!request.is_object()) return std::string("invalid request: expected a JSON object");
      auto cmd = request.find("cmd");
      if (cmd == request.end() || !cmd->is_string())
        return std::string("invalid request: expected a string member \"cmd\"");
      const json no_args;
      auto args = request.find("args");
      // Handed over by reference: the arguments may be a whole export document.
      return dispatch(state, env, cmd->get_ref<const std::string&>(), args == request.end() ? no_args : *args);
    }();
    wipe_strings(request);
    return answer;
  } catch (const std::bad_alloc&) {
    wipe_and_dismantle(request);
    return std::string(OUT_OF_MEMORY_NOT_RUN);
  }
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

}  // namespace ml::desktop
