// A note's title as the page's list shows it: up to four words of its first
// non-blank line. The same rule as the page's noteTitle (ui/text.js); both are
// held to one table of cases (ui/title_cases.json).
#pragma once

#include <string>

#include "base/bytes.h"

namespace ml::desktop {

// `payload` is read as UTF-8, ill-formed sequences replaced as the answers
// replace them. "(empty)" when no word is found.
std::string note_title(ByteView payload);

}  // namespace ml::desktop
