// Write-ahead log: transactions, the log record format, the log parser and the
// checkpoint/replay that carry committed page images into the page file.
//
// Record: 0 "MLWL" | 4 tx_id u64 | 12 op u8 | 13 zero[3] | 16 payload_len u32 |
//         20 crc32(bytes 0..19 ++ payload) | 24 payload
// A PageWrite payload is the page id (u64) followed by the whole page image.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/env.h"
#include "storage/page.h"

namespace ml {

class Database;

inline constexpr uint64_t AUTO_CHECKPOINT_BYTES = 4194304;
// A batch being built goes to the log file (unflushed) whenever this much of
// it is waiting, so that a large one (an import) is never held whole.
inline constexpr size_t LOG_STREAM_BYTES = 4194304;
// What reading the log back (a replay, a checkpoint of a log this process
// did not write alone, salvage) holds of it at once; see LogScanner.
inline constexpr size_t LOG_READ_WINDOW = size_t(1) << 20;
inline constexpr size_t WAL_HEADER_SIZE = 24;
inline constexpr size_t WAL_PAGE_PAYLOAD_SIZE = 8 + PAGE_SIZE;

enum class WalOp : uint8_t {
  Begin = 1,
  PageWrite = 2,
  Commit = 3,
  Abort = 4,
};

struct WalRecord {
  uint64_t tx_id = 0;
  WalOp op = WalOp::Begin;
  uint64_t page_id = 0;  // PageWrite only
  Bytes image;           // PageWrite only: every payload byte after the page id

  bool operator==(const WalRecord&) const = default;
};

// A page image of an active transaction: `PAGE_SIZE` bytes at `offset` of the
// buffer of encoded log records that holds its PageWrite record, so that the
// image costs no second copy while the batch is being built; once that buffer
// is written to the log file, `buffer` is null and `offset` is the image's
// place in the file.
struct ImageRef {
  std::shared_ptr<const Bytes> buffer;
  size_t offset = 0;
};

// The newest committed image of a page not yet in the page file: held here
// without its zero fill, or, for a batch that went to the log file while it
// was built, read back from `log_offset` there (never 0: a header comes first).
struct CommittedImage {
  Bytes kept;
  uint64_t log_offset = 0;
};

// The log state of one open database.
struct Wal {
  std::string path;
  // Encoded records not yet in the log file. Once written out, a fresh buffer
  // takes its place; the written one lives on only while a transaction still
  // refers to its images.
  std::shared_ptr<Bytes> pending = std::make_shared<Bytes>();
  std::vector<uint64_t> active_txs;  // begin order
  std::unique_ptr<File> file;
  uint64_t next_tx_id = 1;
  std::unique_ptr<FileLock> lock;

  // What this process knows of the log since it was last emptied: its length
  // as written here, and the newest committed image of every page in it. While
  // the file is exactly what was written here (`only_ours` and the length
  // matches), a checkpoint applies these images instead of reading the log back.
  uint64_t length = 0;
  bool only_ours = true;
  // page id -> image without its zero fill (a record page is mostly zeros):
  // about a seventh of the full images for notes of 1 KiB.
  std::map<uint64_t, CommittedImage> committed_images;
  // See LOG_STREAM_BYTES; tests lower it to stream every page.
  size_t stream_bytes = LOG_STREAM_BYTES;
  // What a replay or a checkpoint that reads the log back holds of it at once
  // (LOG_READ_WINDOW; OpenOptions::log_read_window).
  size_t read_window = LOG_READ_WINDOW;

  // The log was emptied: nothing of it is left to know.
  void emptied() {
    pending = std::make_shared<Bytes>();
    active_txs.clear();
    committed_images.clear();
    length = 0;
    only_ours = true;
  }
};

// A page image without its trailing zeros, and back.
Bytes without_zero_fill(ByteView image);
void restore_zero_fill(const Bytes& kept, uint8_t* image);

// Log records filed under their transactions: a Commit or Abort record decides
// a transaction's fate, the last one of its id winning.
template <typename Item>
class TxGroups {
 public:
  void note(uint64_t tx_id, WalOp op) {
    Group& g = groups_[tx_id];
    if (op == WalOp::Commit) g.committed = true;
    if (op == WalOp::Abort) g.committed = false;
  }
  void add(uint64_t tx_id, Item item) { groups_[tx_id].items.push_back(std::move(item)); }
  // The items of the committed transactions, one list each, in ascending id order.
  std::vector<std::vector<Item>> take_committed() && {
    std::vector<std::vector<Item>> out;
    for (auto& [id, g] : groups_) {
      if (g.committed) out.push_back(std::move(g.items));
    }
    return out;
  }

 private:
  struct Group {
    bool committed = false;
    std::vector<Item> items;
  };
  std::map<uint64_t, Group> groups_;
};

// One record as LogScanner hands it over.
struct WalRecordView {
  uint64_t tx_id = 0;
  WalOp op = WalOp::Begin;
  uint64_t offset = 0;  // of the record's header in the file
  uint32_t payload_len = 0;
  bool whole = true;  // false: `payload` is empty, the record being longer than the window
  ByteView payload;   // valid until the next call
};

// The log file read in order through a buffer of at most `window` bytes, so
// that a log of any length costs the same memory. A record longer than the
// window (only a damaged or foreign log has one) is checked piece by piece
// and handed over without its payload.
class LogScanner {
 public:
  // The window holds one page write at least.
  explicit LogScanner(File& log, size_t window = LOG_READ_WINDOW)
      : log_(log), window_(std::max(window, WAL_HEADER_SIZE + WAL_PAGE_PAYLOAD_SIZE)) {}
  // The next record as parse_log would take it, or nullopt where parse_log
  // stops; only I/O failures are errors.
  EResult<std::optional<WalRecordView>> next();
  // The bytes of `n` at `offset` of the file (n at most the window), through
  // the same buffer: valid until the next call.
  IoResult<ByteView> view(uint64_t offset, size_t n);
  // Where the records that parsed end.
  uint64_t parsed_end() const { return at_; }

 private:
  IoResult<uint64_t> length();
  File& log_;
  size_t window_;
  std::optional<uint64_t> length_;
  uint64_t at_ = 0;
  bool ended_ = false;
  Bytes buffer_;
  uint64_t buffer_offset_ = 0;
};

// A page image of the log, left in the file: where it starts, its length,
// and the slot named inside it when it verifies as a page.
struct LoggedImage {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::optional<uint64_t> slot;
};

// The log's committed transactions (ascending id, each its images in log
// order) as a replay applies them, read through a LogScanner.
struct CommittedLog {
  std::vector<std::vector<LoggedImage>> txs;
  uint64_t parsed_bytes = 0;
  uint64_t file_bytes = 0;
};
EResult<CommittedLog> scan_committed(File& log, size_t window = LOG_READ_WINDOW);
// The page `image` names, decoded (and so checked): through `scanner`'s
// buffer, for a walk that goes forward through the log, or with one read of
// its own, for one that jumps about.
EResult<Page> read_logged_page(LogScanner& scanner, const LoggedImage& image);
EResult<Page> read_logged_page(File& log, const LoggedImage& image);

// Appends one encoded record whose payload is `a` followed by `b`.
void append_wal_record(Bytes& out, uint64_t tx_id, WalOp op, ByteView a = {}, ByteView b = {});

// The records that parse, in order. Parsing ends quietly at the first record
// with a bad magic, op, length or checksum, or at a tail shorter than a header:
// a torn or damaged record and everything after it are not part of the log.
std::vector<WalRecord> parse_log(ByteView log);
// Records grouped per transaction id, in ascending id order, keeping only the
// groups whose last Commit/Abort record is a Commit.
std::vector<std::vector<WalRecord>> committed_transactions(std::vector<WalRecord> records);
// Writes every image of `committed`, a scan of `log`, in order to the slot
// named inside it, reading them through a buffer of `window` bytes. A
// replay's memory is that buffer and the scan's list of images, however long
// the log: every image is read again from the file, and checked, as it is
// written. Returns the number of pages written.
EResult<uint64_t> apply_logged(File& log, File& page_file, const CommittedLog& committed,
                               size_t window = LOG_READ_WINDOW);

// Applies the committed transactions of the log, makes the page file durable,
// then empties the log. Callers run it only while no transaction is active.
//
// Emptying the log is not flushed: if a power loss undoes it, the next opening
// replays batches whose pages the page file already holds durably, which
// rewrites the same whole images. Every later commit of this opening flushes
// the log, and with it the emptying, before any newer page can reach the page
// file; ids grow within an opening, so a stale batch that survives beside a
// new one sorts before it.
Status checkpoint(Wal& wal, File& page_file);
// The same from the images the log state holds, when the log file is exactly
// what this process wrote; otherwise as above.
Status checkpoint_from_memory(Wal& wal, File& page_file);
// The same at opening; returns the number of committed transactions replayed.
// The log is emptied even when nothing was replayed, so that records left by an
// earlier run can never join a batch of this one (ids restart at 1), and the
// emptying is flushed even when the log was already empty: an earlier
// opening's unflushed emptying must not let its batches come back beside ours.
EResult<uint64_t> recover(Wal& wal, File& page_file);

// One unit of change to the page file. Pages written here go to the log at
// commit and reach the page file at the next checkpoint. A Transaction must not
// outlive its Database; discarding an active one rolls it back. Only the
// engine itself begins transactions (see storage/database_internal.h).
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  uint64_t tx_id() const { return tx_id_; }
  bool active() const { return active_; }

  // Page n as this transaction sees it: its own copy if it wrote one, else the
  // newest committed image not yet checkpointed, else slot n of the page file.
  EResult<Page> read_page(uint64_t n);
  // Stamps the next lsn on the page and queues its image; nothing reaches a file.
  Status write_page(Page page);
  // Makes room in the log buffer for `count` more page writes (up to what is
  // streamed at once), so that a large batch grows it once instead of
  // doubling its way up, which holds the old and the new buffer at once.
  void reserve_pages(size_t count);
  // Appends the batch to the log and flushes it. On failure the transaction is
  // rolled back (its records land followed by an Abort) and the error returned.
  Status commit();
  // Ends an active transaction with an Abort record; failures are ignored.
  void rollback();

 private:
  friend class Database;
  Transaction(Database& db, uint64_t tx_id) : db_(&db), tx_id_(tx_id), active_(true) {}
  Status commit_once();
  // Writes the waiting part of the batch to the log file, unflushed; this
  // transaction's images in it are read back from there from now on.
  Status stream_out();
  // The image `ref` names, whole.
  Status read_image(const ImageRef& ref, uint64_t page_id, uint8_t* image) const;

  Database* db_;
  // The newest image this transaction wrote of each page, in the log buffer
  // that holds its PageWrite record: no copy of its own.
  std::map<uint64_t, ImageRef> pages_;
  // Pages whose newest image may be in the buffer not yet written out.
  std::vector<uint64_t> in_pending_;
  uint64_t tx_id_;
  bool active_;
};

}  // namespace ml
