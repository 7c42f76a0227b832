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
  ml::desktop::AppState state;
  // Not std::cout: a failed write must come with the system's reason.
  ml::desktop::StdoutBuffer stdout_buffer;
  std::ostream out(&stdout_buffer);
  return ml::desktop::run_cli(args, state, ml::default_env(), std::cin, out, std::cerr);
}
