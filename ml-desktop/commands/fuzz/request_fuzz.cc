// Fuzzes the request path with one --stdio line against a state holding an
// open database: whatever the line holds, the answer is one line of JSON with
// exactly one member, "ok" or "error", and a refused text is described by an
// offset inside it, never quoted.
//
// The six credential commands are left out: they reach the desktop's secret
// store over D-Bus, which is no part of a fuzz run.
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/commands/request.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace {

using ml::desktop::AppState;

// Keeps the program's folders inside one temporary folder and drops what
// commands write to standard error (the listing's skipped records).
class FuzzEnv final : public ml::EnvWrapper {
 public:
  explicit FuzzEnv(std::string root) : EnvWrapper(ml::default_env()), root_(std::move(root)) {}
  std::optional<std::string> get_env(const std::string& name) override {
    if (name == "XDG_DATA_HOME") return root_ + "/data";
    if (name == "HOME") return root_ + "/home";
    return EnvWrapper::get_env(name);
  }
  void stderr_line(std::string_view) override {}

 private:
  std::string root_;
};

constexpr const char* kOpen = R"({"cmd":"open_db","args":{"name":"fuzz","passphrase":"Zebra-Quartz-91"}})";

struct Fixture {
  ml::testing::TempDir dir;
  FuzzEnv env{dir.path()};
  AppState state{ml::testing::cheap_kdf()};
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives for the whole run; never destroyed
  return *f;
}

bool is_credential_command(const nlohmann::json& request) {
  if (!request.is_object()) return false;
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return false;
  const std::string& name = cmd->get_ref<const std::string&>();
  for (const char* c : {"save_password", "load_password", "delete_password", "save_key", "load_key", "delete_key"})
    if (name == c) return true;
  return false;
}

// "invalid request: syntax error at byte N: …" must point inside the line (or at its end).
void check_offset(const std::string& message, size_t line_size) {
  constexpr std::string_view prefix = "invalid request: syntax error at byte ";
  if (!std::string_view(message).starts_with(prefix)) return;
  const size_t offset = std::strtoull(message.c_str() + prefix.size(), nullptr, 10);
  if (offset > line_size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One line of the line protocol: the protocol splits at line breaks first.
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  Fixture& f = fixture();

  auto parsed = ml::desktop::parse_request_text(line);
  if (parsed && is_credential_command(parsed.value())) return 0;

  // Every input starts on the open database (an input may close it, or open
  // another one). The lock breaks only when a command faults: never here.
  bool reopen = false;
  {
    auto guard = f.state.lock_db();
    if (guard.broken()) std::abort();
    reopen = guard.db() == nullptr || !guard.db()->path().ends_with("/fuzz.ml");
  }
  if (reopen && !ml::desktop::answer_request(f.state, f.env, kOpen)) std::abort();

  const std::string reply = ml::desktop::reply_line(ml::desktop::answer_request(f.state, f.env, line));
  if (reply.find('\n') != std::string::npos) std::abort();
  const nlohmann::json wire = nlohmann::json::parse(reply, nullptr, false);
  if (!wire.is_object() || wire.size() != 1) std::abort();
  if (auto error = wire.find("error"); error != wire.end()) {
    if (!error->is_string()) std::abort();
    const std::string& message = error->get_ref<const std::string&>();
    if (message.starts_with("internal fault")) std::abort();
    check_offset(message, line.size());
  } else if (!wire.contains("ok")) {
    std::abort();
  }
  return 0;
}
