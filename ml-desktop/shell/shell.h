// The desktop shell: one window hosting the embedded page, the page's script
// bridge to the commands and facilities, and automation for end-to-end tests.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/shell/command_thread.h"
#include "ml-desktop/shell/context.h"
#include "ml-desktop/shell/facilities.h"
#include "platform/env.h"

namespace ml::desktop::shell {

class Shell {
 public:
  // Takes the display and GTK; false when there is no display to show a window on.
  static bool init_toolkit(int* argc, char*** argv);

  Shell(Env& env, bool automation);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void add_facility(std::unique_ptr<Facility> facility);
  FacilityHost& facility_host() { return host_; }
  // The state commands share (owned by the shell from now on), and the
  // dispatcher running them on the command thread.
  void install_state(std::unique_ptr<AppState> state);
  void set_context(ShellContext context);

  // Creates the window, loads the page and runs the event loop until the window
  // is closed. 0, or 101 when the page could not be shown.
  int run();

 private:
  void create_window();
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  static void on_filter_ready(GObject* store, GAsyncResult* result, gpointer data);

  Env& env_;
  bool automation_;
  FacilityHost host_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<CommandThread> commands_;  // after state_: stops before it goes
  ShellContext context_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool failed_ = false;
};

// The user script that installs `window.marrowlark` at document start.
// `data_dir`: the folder the databases are in; `home`: $HOME (may be empty).
std::string bridge_script(const ShellConfig& config, const std::string& data_dir, const std::string& home);

}  // namespace ml::desktop::shell
