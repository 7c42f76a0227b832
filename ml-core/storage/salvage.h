// Salvage: reading out every record that can still be read from a database
// that no longer opens (a damaged page, a cut-off file, a damaged log tail),
// without writing a single byte to any of its files.
//
// The usual opening replays the log into the page file and refuses the whole
// database at the first bad page. Salvage instead overlays the committed
// transactions of the log on the page file in memory, reads the meta page
// (which holds the key-derivation salt and costs, so it must be readable),
// derives the key and then tries every record id on its own. A meta page whose
// checksum fails but whose fields still decode is used all the same: a flipped
// bit in its zero fill must not cost every note, and a damaged salt or cost
// only makes every record fail its own authentication, which is then reported
// as a wrong passphrase would be. The log is scanned through a window of
// bounded size, keeping only where each page's newest image lies, and each
// image is read again when its page is; the page file is read page by page,
// skipping its holes: the ids
// in a hole (a sparse file left by an import of a very large id) are reported
// as one empty run without reading a byte of it.
//
// A long record (long_record.h) is read from its head: whole when every page
// of it reads, else with what reads and a mark in its content where each run
// of missing parts was (see MissingPart). The other pages of long records are
// no records: they are never reported as records, unreadable or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/env.h"
#include "storage/record.h"

namespace ml {

struct UnreadableRecord {
  uint64_t id = 0;
  EngineError error;
};

// The ids first to last, both included.
struct IdRange {
  uint64_t first = 0;
  uint64_t last = 0;

  bool operator==(const IdRange&) const = default;
};

// Parts of a long record that did not read: one part, or a run of parts
// whose entries in the head's list did not read (then their pages and their
// lengths one by one are unknown, only the bytes they held together).
struct MissingPart {
  uint64_t record_id = 0;
  // Part numbers from 1, first to last, of part_count.
  uint32_t first_part = 0;
  uint32_t last_part = 0;
  uint32_t part_count = 0;
  // The part's page, when its entry in the head read.
  std::optional<uint64_t> page;
  // The bytes of the record's content the parts held: [begin, end).
  uint64_t content_begin = 0;
  uint64_t content_end = 0;
  // Where the entries were listed, when they did not read: the head's
  // continuation page whose error `error` is.
  std::optional<uint64_t> continuation_page;
  EngineError error;
};

// What a recovered content holds in place of missing parts: a line of its own
// naming the parts and how many bytes of the content are gone. Bytes of a
// character cut by the gap are left out with it and counted.
std::string missing_parts_mark(uint32_t first_part, uint32_t last_part, uint32_t part_count, uint64_t bytes);

struct SalvageReport {
  // Every live record that opened (notes and history records), ascending by id.
  // A long record with missing parts is here with the marks in its content.
  std::vector<Record> records;
  // The parts missing from those records, by record and part, ascending.
  std::vector<MissingPart> missing_parts;
  // The number of records with missing parts.
  size_t incomplete_records() const;
  // Ids whose page or sealed record could not be read, ascending, with the reason.
  std::vector<UnreadableRecord> unreadable;
  // Ids below the counter whose page is all zeros: never written (an import
  // that skipped ids, a write that failed), or wiped. They cannot be told apart.
  // Ascending runs of consecutive ids, so that a billion of them stay small.
  std::vector<IdRange> empty;
  // The number of ids in `empty`.
  uint64_t empty_count() const;
  // Committed transactions taken from the log, and the bytes at the log's end
  // that did not parse (a torn or damaged tail, never part of a commit).
  uint64_t log_transactions = 0;
  uint64_t log_bytes_skipped = 0;
};

// What a salvage did that an opening would not have done; the front end tells
// the user, whether the salvage then succeeded or not.
struct SalvageNotes {
  // The meta page's checksum failed (this error) but its fields decoded and
  // were used. The counter is then not trusted: the ids scanned are those the
  // page file and the log hold.
  std::optional<EngineError> meta_checksum;
  // The lock files could not be opened because the file system is read-only
  // (a failing disk is usually remounted so): the salvage ran without them.
  // Nothing can write to such a folder, so nothing can change the files meanwhile.
  bool without_locks = false;
};

// Reads the database whose page file is `path`, holding its two lock files as
// an opening does, except on a read-only file system (see SalvageNotes). Fails
// when the page file does not exist, a lock is held, the meta page cannot be
// read (a checksum failure whose fields do not decode, or decode to costs no
// database of this program has), or the key cannot be derived; and with
// DecryptionFailed when records exist but not one opens (a wrong passphrase,
// or a damaged salt). `notes`, when given, is filled in as the salvage goes.
EResult<SalvageReport> salvage_database(Env& env, const std::string& path, ByteView passphrase,
                                        SalvageNotes* notes = nullptr);

}  // namespace ml
