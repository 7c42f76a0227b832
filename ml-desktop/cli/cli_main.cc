// Entry point of marrowlark-cli: owns the process's one AppState.
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/cli/cli.h"
#include "ml-desktop/cli/terminal.h"
#include "platform/env.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  ml::forbid_core_dumps();
  ml::tune_process_memory();
  ml::desktop::use_binary_standard_streams();
  ml::desktop::widen_output_pipe();
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args = ml::desktop::program_arguments(argc, argv);
  // A one-shot command reads what it needs once: keeping the records the
  // unlock opened would only cost it time and memory. A process that serves
  // many commands (--stdio) keeps them for the listings and exports to come.
  ml::OpenOptions open_options;
  open_options.keep_rebuilt_records = !args.empty() && args[0] == "--stdio";
  ml::desktop::AppState state(open_options);
  // Not std::cout: a failed write must come with the system's reason, and a
  // Windows console is written in UTF-16 (std::cerr neither, for the latter).
  ml::desktop::StdoutBuffer stdout_buffer;
  std::ostream out(&stdout_buffer);
  ml::desktop::StdoutBuffer stderr_buffer(ml::desktop::StandardStream::Error);
  std::ostream err(&stderr_buffer);
  err.setf(std::ios::unitbuf);  // each message out at once, as std::cerr does
  return ml::desktop::run_cli(args, state, ml::default_env(), std::cin, out, err);
}
