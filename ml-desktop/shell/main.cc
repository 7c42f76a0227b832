// marrowlark: the desktop program — one window showing the embedded page, with
// the commands behind it.
//
//   marrowlark [--automation]
//   marrowlark --help | --version
//
// Needs an X11 display (DISPLAY); it sets GDK_BACKEND=x11 itself. Data lives in
// $XDG_DATA_HOME/local.marrowlark (or ~/.local/share/local.marrowlark), the
// webview's storage in its "webview" folder. --automation lets WebKitWebDriver
// drive the window; in that mode open and save dialogs take their answers from
// the JSON array in the file named by MARROWLARK_DIALOG_ANSWERS and message
// dialogs are dismissed at once. Exit status: 0 when the window was closed (or
// after --help and --version, which need no display), 1 without a display, 2
// for unknown arguments, 101 when start-up fails.
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/shell/context.h"
#include "ml-desktop/shell/shell.h"
#include "platform/env.h"
#include "platform/memory.h"

namespace {

using namespace ml::desktop;
using namespace ml::desktop::shell;

constexpr size_t kContextStackSize = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "marrowlark: %s\n", message.c_str());
  std::exit(101);
}

// Set on every start, replacing inherited values: software rendering on X11,
// the configuration WebKitGTK runs reliably with everywhere.
void set_environment(ml::Env& env) {
  static constexpr const char* kVariables[][2] = {
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  for (const auto& [name, value] : kVariables)
    if (!env.set_env(name, value)) fatal(std::string("cannot set the environment variable ") + name);
}

// Assembles the shell context on a thread of its own with an 8 MiB stack and
// waits for it.
ShellContext assemble_on_thread(ml::Env& env) {
  struct Job {
    ml::Env& env;
    std::optional<ml::Result<ShellContext, std::string>> result;
  } job{env, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackSize) != 0 ||
      pthread_create(
          &thread, &attr,
          +[](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->result.emplace(assemble_context(j->env));
            return nullptr;
          },
          &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "marrowlark: the shell context failed during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(101);
  }
  return std::move(*job.result).value();
}

constexpr const char* kHelp =
    "marrowlark " ML_VERSION ": a local-first, encrypted note store.\n"
    "\n"
    "Usage: marrowlark [--automation]\n"
    "       marrowlark --help | --version\n"
    "\n"
    "Opens the window. Each database is a name and a passphrase: a new name with\n"
    "a passphrase creates the database, a known one opens it. A lost passphrase\n"
    "cannot be recovered.\n"
    "\n"
    "Options:\n"
    "  --automation  let WebKitWebDriver drive the window (end-to-end tests);\n"
    "                dialogs take their answers from the JSON array in the file\n"
    "                named by MARROWLARK_DIALOG_ANSWERS\n"
    "  --help        print this text and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Data: $XDG_DATA_HOME/local.marrowlark (~/.local/share/local.marrowlark).\n"
    "Needs an X11 display. marrowlark-cli offers the same commands to scripts.\n";

// --help and --version answer before the toolkit starts, so they work without a display.
std::optional<int> answer_information_flags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (arg == "--version") {
      std::fputs("marrowlark " ML_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = answer_information_flags(argc, argv)) return *status;
  ml::forbid_core_dumps();
  // Everything this process and its web processes (which inherit the mask)
  // create is the user's alone: the webview's storage holds the owner code.
  ::umask(077);
  ml::tune_process_memory();
  ml::Env& env = ml::default_env();
  // 1. The process environment.
  set_environment(env);

  // 2. The shell, on the display.
  if (!Shell::init_toolkit(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
      std::fprintf(stderr, "marrowlark: cannot open the X display \"%s\"; the window needs a running X server\n", display);
    else
      std::fprintf(stderr, "marrowlark: no display: DISPLAY is not set; the window needs a running X server\n");
    return 1;
  }
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--automation") {
      automation = true;
    } else {
      std::fprintf(stderr, "marrowlark: unknown argument %s (options: --automation, --help, --version)\n", arg.c_str());
      return 2;
    }
  }
  Shell shell(env, automation);

  // 3. Its facilities, in this order: dialogs, file access, notifications.
  shell.add_facility(make_dialog_facility(shell.facility_host()));
  shell.add_facility(make_fs_facility(shell.facility_host()));
  shell.add_facility(make_notification_facility(shell.facility_host()));

  // 4. The one application state, empty; 5. the dispatcher serving it.
  shell.install_state(std::make_unique<AppState>());

  // 6. The context.
  shell.set_context(assemble_on_thread(env));

  // 7. The window and the event loop, until the window is closed.
  return shell.run();
}
