// The shell facilities the page may use besides the commands: native dialogs,
// text-file access inside the file scope, and desktop notifications. Each is
// reached through the bridge as "{facility}.{method}" with a JSON object of
// arguments, and answers with a wire reply ({"ok": …} or {"error": "…"}).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ml-desktop/commands/answer.h"
#include "ml-desktop/shell/file_scope.h"
#include "platform/env.h"

namespace ml::desktop::shell {

// Called once, on the main thread, with the wire reply of one call.
using Reply = std::function<void(std::string reply)>;

// Runs a function on the main thread, later.
using PostToMain = std::function<void(std::function<void()>)>;

// What the facilities need from the shell; the window and the scope are set
// when they exist.
struct FacilityHost {
  Env& env;
  bool automation = false;  // dialogs answer from the scripted answers file
  GtkWindow* window = nullptr;
  FileScope* scope = nullptr;
  PostToMain post;  // how work done elsewhere answers on the main thread
};

class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string_view name() const = 0;
  // Runs `method`; the reply may come later (a dialog waits for the user).
  virtual void call(std::string_view method, const nlohmann::json& args, Reply reply) = 0;
};

std::unique_ptr<Facility> make_dialog_facility(FacilityHost& host);
std::unique_ptr<Facility> make_fs_facility(FacilityHost& host);
std::unique_ptr<Facility> make_notification_facility(FacilityHost& host);

// Wire replies.
std::string ok_reply(Json value);
std::string error_reply(const std::string& message);

}  // namespace ml::desktop::shell
