// `marrowlark-cli --db NAME salvage`: the way out of a database that no longer
// opens. Prints the export document of every record that can still be read,
// writing nothing to the database's files.
#pragma once

#include <iosfwd>
#include <string>

#include "base/bytes.h"
#include "platform/env.h"

namespace ml::desktop {

inline constexpr const char* SALVAGE_COMMAND = "salvage";

// Salvages the database `name` of the data directory: the export document on
// `out` (a long record with missing parts in it with their marks); on `err`
// one line per unreadable record id, per missing part (or run of parts whose
// entries did not read) of a long record, per empty id, and a closing count. Returns 0 when the document was printed, 1 when nothing could be
// salvaged (no such database, a held lock, an unreadable meta page, a wrong
// passphrase; the message is then the last line on `err`) or the document
// could not be written out whole. Before anything else, `err` gets a line for
// each thing the salvage did that an opening would not (see SalvageNotes).
int run_salvage(Env& env, const std::string& name, ByteView passphrase, std::ostream& out, std::ostream& err);

}  // namespace ml::desktop
