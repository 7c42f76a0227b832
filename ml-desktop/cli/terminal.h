// Asking for a passphrase on the terminal with echo switched off, and sizing
// the pipe the answers go out on. The one place the command-line program talks
// to its standard streams' devices itself (terminal_posix.cc; a console
// version would sit beside it).
#pragma once

#include <optional>
#include <string_view>

#include "crypto/secret_key.h"

namespace ml::desktop {

// When standard input is a terminal: shows `prompt` on standard error, reads one
// line without echoing it and restores the terminal. Nothing otherwise (or when
// the read fails).
std::optional<SecretBytes> read_secret_from_terminal(std::string_view prompt);

// When standard output is a pipe, asks for a 1 MiB pipe buffer (the system's
// usual ceiling): a list or an export answer of megabytes then reaches the
// reader in a few large reads instead of hundreds of 64 KiB ones, each a
// wake-up of both processes. Nothing otherwise, or when the system refuses.
void widen_output_pipe();

// True when standard error is a terminal: progress lines go there only then.
bool stderr_is_terminal();

}  // namespace ml::desktop
