// The request path shared by the command-line program and the window's bridge.
#include "ml-desktop/request.h"

#include <openssl/crypto.h>

#include "ml-desktop/dispatcher.h"

namespace ml::desktop {

using nlohmann::json;

// OPENSSL_cleanse zeroes the bytes in a way the compiler keeps even though the string is cleared
// right after.
void wipe_string(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Recurses through arrays and objects. Only values are wiped: object keys stay, and numbers,
// booleans and null are left as they are.
void wipe_strings(json& j) {
  if (j.is_string()) {
    wipe_string(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) wipe_strings(item);
  }
}

std::string parse_error_text(const json::exception& e) {
  std::string what = e.what();
  auto pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

// A request that fails to parse leaves nothing parsed to wipe, so it returns at once.
Answer answer_request(AppState& state, Env& env, std::string_view text) {
  json request;
  try {
    request = json::parse(text);
  } catch (const json::exception& e) {
    return "invalid request: " + parse_error_text(e);
  }
  // The checks run inside a lambda so that every early answer still passes through the wipe below.
  Answer answer = [&]() -> Answer {
    if (!request.is_object()) return std::string("invalid request: expected a JSON object");
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string())
      return std::string("invalid request: expected a string member \"cmd\"");
    auto args = request.find("args");
    return dispatch(state, env, cmd->get<std::string>(), args == request.end() ? json(nullptr) : *args);
  }();
  wipe_strings(request);
  return answer;
}

// The indent of -1 gives a single line. ensure_ascii false keeps non-ASCII characters as UTF-8,
// and replace turns ill-formed bytes into U+FFFD instead of throwing.
std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string reply_line(const Answer& answer) {
  // When an answer already holds JSON text, it is spliced between {"ok": and } without reparsing.
  // The 7 reserved bytes are those six characters plus the closing brace.
  if (const std::string* text = answer ? answer.json_text() : nullptr) {
    std::string line;
    line.reserve(text->size() + 7);
    line += "{\"ok\":";
    line += *text;
    line += '}';
    return line;
  }
  // Any other answer is built as an object and dumped, so error messages with bad bytes are
  // replaced too.
  Json reply = Json::object();
  if (answer) {
    reply["ok"] = answer.value();
  } else {
    reply["error"] = answer.error();
  }
  return dump_compact(reply);
}

}  // namespace ml::desktop
