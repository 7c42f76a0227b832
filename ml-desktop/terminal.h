// Asking for a passphrase on the terminal with echo switched off. The one
// place the command-line program talks to the terminal device itself
// (terminal_posix.cc; a console version would sit beside it).
#pragma once

#include <optional>
#include <string_view>

#include "crypto/secret_key.h"

namespace ml::desktop {

// When standard input is a terminal: shows `prompt` on standard error, reads one
// line without echoing it and restores the terminal. Nothing otherwise (or when
// the read fails).
std::optional<SecretBytes> read_secret_from_terminal(std::string_view prompt);

}  // namespace ml::desktop
