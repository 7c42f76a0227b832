// Database: one open database — its four files (page file, log, and the two
// lock files held for its whole life), the log state, the cache of freshly
// committed records, the search index and the master key.
//
// Files for a page file P: P, P + ".lock", P + "-wal", P + "-wal.lock".
// Page allocation: 0 = meta page, 1 = never written, r + 1 = record r (or
// the head of long record r; its other pages take ids of their own, see
// long_record.h).
//
// A Database is used by one thread at a time; its owner serializes calls.
//
// This is the engine's whole surface for its callers. Transactions, the log and
// checkpoints stay inside: every operation here begins and ends its own
// transactions, and committed changes reach the page file at flush_cache.
// (ml-core's own tests reach the rest through storage/database_internal.h.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/kdf.h"
#include "crypto/secret_key.h"
#include "platform/env.h"
#include "search/search_index.h"
#include "storage/catalog.h"
#include "storage/decoded_records.h"
#include "storage/history_entry.h"
#include "storage/long_record.h"
#include "storage/part_map.h"
#include "storage/record.h"
#include "storage/record_seal.h"
#include "storage/schema.h"

namespace ml {

class Transaction;
struct Wal;
struct DatabaseTestAccess;

struct OpenOptions {
  // Costs for a newly created database; the defaults unless a test asks for cheaper ones.
  // An existing database always uses the costs stored in its meta page.
  std::optional<KdfParams> new_database_kdf;
  // A listing or a search with at least this many records keeps them decoded
  // (see DecodedRecords). Smaller ones read their pages every time: one read
  // of the file serves them (ScanBuffer::kMaxPages pages), and the engine then
  // holds no plaintext it gains nothing by.
  size_t keep_decoded_from = 64;
  // The index rebuild of the opening (and of an import) keeps the records it
  // opens, as a listing would, so that the first listing or export after it
  // reads no page. Off for a process that serves one command and ends: most of
  // its commands read nothing more, and it would only hold the plaintext and
  // wipe it at the end.
  bool keep_rebuilt_records = true;
  // An opening of a database with at least this many records returns once
  // every record is read and opened (the catalog made, the records kept as
  // above); the search index is then built from those records on threads of
  // its own while the database serves its first commands. Whatever needs the
  // index (a search, its term count, any change) waits for it there. A
  // listing, the first thing a window shows, needs only the records.
  size_t index_in_background_from = 2048;
  // The most of the log that replaying it at the opening, or a checkpoint
  // that reads it back, holds in memory at once: LOG_READ_WINDOW unless a
  // test lowers it.
  std::optional<size_t> log_read_window;
};

// What the files of the database at a path tell without its passphrase.
struct DatabaseStatus {
  // The page file holds something, or the log a committed change: an opening
  // opens it rather than creating it.
  bool exists = false;
  // No record in the page file and no committed change to one in the log. An
  // empty database opens with any passphrase (nothing sealed can tell a wrong
  // one), and the first record saved then seals it under that passphrase for
  // good: a front end asks for the passphrase twice before that happens.
  bool empty = true;
};
// Reads the files without creating, locking or changing any, so it may run
// while the database is open.
EResult<DatabaseStatus> database_status(Env& env, const std::string& path);

class Database {
 public:
  // Opens the database at `path`, creating it when the page file is empty.
  static EResult<std::unique_ptr<Database>> open(Env& env, const std::string& path,
                                                 ByteView passphrase, const OpenOptions& options = {});
  ~Database();  // closes every handle and wipes the master key; no checkpoint
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // --- lifecycle ---------------------------------------------------------
  const std::string& path() const { return path_; }
  const DbMeta& meta() const { return meta_; }
  Env& env() { return env_; }
  EResult<uint64_t> page_count();
  // Carries every committed change into the page file and empties the log,
  // then empties the page cache. A failure (a full disk, say) loses nothing
  // committed: the log keeps every change and the page cache keeps serving the
  // committed records, so reads see them as before; the page file holds no
  // part of a page past its old end. The next transaction begun (the next
  // change) tries the checkpoint again first, as does the next opening.
  Status flush_cache();

  // --- records -----------------------------------------------------------
  EResult<Record> get(uint64_t id);
  EResult<uint64_t> put(std::string_view collection, ByteView payload);
  Status update(uint64_t id, ByteView payload);
  Status delete_record(uint64_t id);
  // Reads only the records of that collection (the catalog knows which they are);
  // a damaged one among them fails the listing.
  EResult<std::vector<uint64_t>> list_collection(std::string_view collection);
  // The same listing with the records themselves, each read once.
  EResult<std::vector<Record>> list_records(std::string_view collection);
  // The same listing handed to `visit` one record at a time, ascending by id,
  // without copying (mostly the records the database holds decoded): each
  // reference is valid during its call only, and `visit` must not call the
  // database. A failure after some visits fails the whole listing.
  Status visit_collection(std::string_view collection, const std::function<void(const Record&)>& visit);
  EResult<std::vector<Record>> list_all();
  // What list_all returns, one record at a time: every live record, ascending
  // by id; ids holding no record are skipped, any other read error ends the visit.
  Status for_each_live_record(const std::function<void(Record&&)>& visit);
  // What for_each_live_record visits, ascending by id, from the decoded
  // records when every live record is kept there (after an opening, mostly);
  // nullopt when one is not. Valid until the next change of the database.
  std::optional<std::vector<const Record*>> kept_live_records() const;
  // What for_each_live_record visits, handed over as visit_collection hands a
  // listing: the records kept decoded are not opened again, and those read
  // from their pages are kept (a database of keep_decoded_from records or more).
  Status visit_live_records(const std::function<void(const Record&)>& visit);
  EResult<uint64_t> import_records(std::vector<Record> records);
  EResult<Bytes> seal_record(const Record& record);
  EResult<Record> open_record(uint64_t id, ByteView sealed);

  // --- history -----------------------------------------------------------
  // Stores the current state as the next history entry of its record, in a
  // transaction of its own. (update does not call it: it commits the entry in
  // the same transaction as the note's new content.)
  Status append_history(const Record& current);
  // Reads only that record's entries, which the catalog lists.
  EResult<std::vector<HistoryEntry>> history(uint64_t id);
  Status restore(uint64_t id, uint32_t version);

  // --- search ------------------------------------------------------------
  // Reads every record: the search index and the catalog are made anew. On
  // failure the index is left empty and the catalog as it was.
  Status rebuild_index();
  // With `collection`, only the hits of that collection (byte for byte), the
  // cap of MAX_QUERY_RESULTS counting those alone.
  std::vector<uint64_t> query_ids(std::string_view query,
                                  std::optional<std::string_view> collection = std::nullopt) const;
  EResult<std::vector<Record>> search(std::string_view query,
                                      std::optional<std::string_view> collection = std::nullopt);
  // search's hits handed to `visit` as visit_collection hands a listing.
  Status visit_search(std::string_view query, const std::function<void(const Record&)>& visit,
                      std::optional<std::string_view> collection = std::nullopt);
  uint64_t term_count() const {
    await_index();
    return index_.term_count();
  }
  // Raised by every commit of records (a failed one too, which may have
  // changed what a read finds): a figure computed over the records holds
  // while it stays the same.
  uint64_t changes() const { return changes_; }

 private:
  friend class Transaction;
  friend struct DatabaseTestAccess;
  Database(Env& env, std::string path);

  // A new transaction. When the log has grown past AUTO_CHECKPOINT_BYTES, or
  // the last checkpoint failed, and no other transaction is active, it is
  // checkpointed first; if that fails, no transaction begins.
  EResult<Transaction> begin();
  // Applies the committed transactions to the page file and empties the log.
  // Only while no transaction is active (it forgets the active ones). On
  // failure the log and its state stay as they were, to be applied again.
  Status checkpoint();

  // Record store internals (records.cc).
  // `pages` is the page count when the caller already knows it (a scan, which
  // writes nothing while it runs); otherwise it is read from the file.
  // A long record's head goes to `head` when given.
  EResult<Record> read_stored_record(uint64_t id, std::optional<uint64_t> pages = std::nullopt,
                                     std::optional<LongHead>* head = nullptr);
  // The body of page `page` with its kind and flags: the page cache's copy
  // when it holds one, else the page file's (verified).
  EResult<PageBody> read_body(uint64_t page);
  // rebuild_index with the records opened and tokenized by `threads` threads
  // (rebuild.cc); 1 visits them on this thread alone.
  Status rebuild_index(unsigned threads);
  // The opening's rebuild: rebuild_index, or with index_in_background_from
  // records or more (and more than one thread) the records read and opened
  // here and the index built from them in the background.
  Status rebuild_at_opening(size_t background_from);
  // Both keep every record they open (tombstones too) in `opened` when it is
  // given; the database takes them as its decoded records once the rebuild
  // has succeeded. Without `pass` the records are only opened (and must be
  // kept): `live` then gets the live ones among them, ascending by id.
  Status rebuild_in_parallel(unsigned threads, Catalog& catalog, PartMap& parts, DecodedRecords* opened,
                             SearchIndex::Rebuild* pass, std::vector<const Record*>* live);
  // The index built in the background after an opening (rebuild.cc): its
  // thread fills index_ and nothing else touches index_, nor drops a kept
  // record, until await_index_build has joined it. Every use of index_ calls
  // await_index first, and every commit await_index_build; closing gives the
  // build up.
  struct IndexBuild;
  struct IndexBuildDeleter {
    void operator()(IndexBuild* build) const;
  };
  // Brings index_ up to date: joins the build, lending it a hand first, and
  // applies the changes queued since (index_behind_).
  void await_index() const;
  // for_each_live_record visiting tombstones too.
  // Long records come with their heads.
  Status for_each_opened_record(const std::function<void(Record&&, const LongHead*)>& visit);
  // The ids whose pages for_each_live_record reads, ascending, each with the
  // last id a read ahead from it may cover and the page count; the first
  // error `at` returns ends the scan.
  Status scan_stored_ids(const std::function<Status(uint64_t id, uint64_t last_id, uint64_t pages)>& at);
  // The record in a page image read from the file; an all-zero slot holds none.
  // A long record's other pages are read through `read` (read_body when
  // null) and its head goes to `head` when given; a part or continuation
  // page holds no record.
  EResult<Record> open_page_image(uint64_t id, ByteView image, std::optional<LongHead>* head = nullptr,
                                  const ReadPageBody* read = nullptr);
  // What the page cache holds for page id + 1, opened.
  struct CachedPage;
  EResult<Record> open_cached(uint64_t id, const CachedPage& cached, std::optional<LongHead>* head = nullptr,
                              const ReadPageBody* read = nullptr);
  EResult<Record> open_long(uint64_t id, ByteView body, std::optional<LongHead>* head, const ReadPageBody* read);
  // Pages read ahead by a visit of ascending ids.
  struct ScanBuffer {
    static constexpr uint64_t kMaxPages = 64;
    Bytes bytes;
    uint64_t first = 0;
    uint64_t count = 0;
  };
  // read_stored_record for a visit of ascending ids: when the page of `id` is
  // not in the buffer, the buffer is refilled with the pages from it up to the
  // page of `last_id` (the last id the visit will ask for nearby), at most
  // kMaxPages: one system call for a run of records rather than one each.
  EResult<Record> read_through(ScanBuffer& buffer, uint64_t id, uint64_t last_id, uint64_t pages,
                               std::optional<LongHead>* head = nullptr);
  // read_through served from the decoded records when `id` is kept there, and
  // kept there once read otherwise. The record stays valid until the next
  // change of the database.
  EResult<const Record*> read_kept(ScanBuffer& buffer, uint64_t id, uint64_t last_id, uint64_t pages);
  // read_kept for a listing or search of `count` records; below
  // keep_decoded_from_ a record not kept is read into `scratch` and not kept.
  EResult<const Record*> read_for_listing(size_t count, ScanBuffer& buffer, Record& scratch, uint64_t id,
                                          uint64_t last_id, uint64_t pages);

  // The next id of the record counter, which it raises; NoRecordIdLeft (and
  // the counter unchanged) once every id up to MAX_RECORD_ID has been used.
  EResult<uint64_t> take_record_id();

  // A record sealed and ready to be written into page id + 1: one sealed
  // record, or a long record's pages (its head's first, then its
  // continuations and the parts not stored yet).
  struct Staged {
    Record record;
    Bytes sealed;
    std::vector<Page> pages;
    std::optional<LongHead> head;  // a long record's, without its content
  };
  // Gives the ids a long record's other pages take.
  using TakeId = std::function<EResult<uint64_t>()>;
  // Parts at these pages are not named again (an import writes over them).
  using AvoidPages = std::set<uint64_t>;
  EResult<Staged> stage(Record record, const TakeId& take_id, const AvoidPages* avoid = nullptr);
  // A record too long for one page, with `content` cut into parts; for
  // layout HEAD_LAYOUT_HISTORY `entry` gives the entry's fields.
  EResult<Staged> stage_long(Record record, uint8_t layout, const HistoryEntry* entry, ByteView content,
                             const TakeId& take_id, const AvoidPages* avoid);
  // The history record that keeps `current` as entry `version` under id `hid`.
  EResult<Staged> stage_history(const Record& current, uint64_t hid, uint32_t version, const TakeId& take_id,
                                const AvoidPages* avoid = nullptr);
  TakeId from_counter() {
    return [this] { return take_record_id(); };
  }
  // Writes the staged records (and the meta page `meta`, when given) in one
  // transaction; the cache and the catalog learn them only once committed.
  Status commit_staged(std::vector<Staged>& staged, const DbMeta* meta);

  Env& env_;
  std::string path_;
  std::unique_ptr<File> page_file_;
  std::unique_ptr<FileLock> page_lock_;
  std::unique_ptr<Wal> wal_;
  uint64_t next_lsn_ = 1;
  bool checkpoint_failed_ = false;  // the log holds changes a failed checkpoint left there
  // Page id -> what a commit wrote there: a record's sealed bytes (without
  // the zero fill), or a long record's page body whole.
  struct CachedPage {
    PageKind kind = PageKind::Data;
    uint8_t flags = 0;
    Bytes bytes;
  };
  std::unordered_map<uint64_t, CachedPage> page_cache_;
  PartMap parts_;
  DecodedRecords decoded_;  // records read and opened since the last change to their ids
  size_t keep_decoded_from_ = 64;  // OpenOptions::keep_decoded_from
  bool keep_rebuilt_records_ = true;  // OpenOptions::keep_rebuilt_records
  mutable SearchIndex index_;  // const reads bring it up to date first (await_index)
  Catalog catalog_;
  SecretKey master_key_;
  std::unique_ptr<RecordKeys> keys_;  // record keys of master_key_
  std::unique_ptr<PartKeys> part_keys_;  // part keys of master_key_
  DbMeta meta_;
  uint64_t changes_ = 0;  // see changes()
  mutable std::unique_ptr<IndexBuild, IndexBuildDeleter> index_build_;  // see IndexBuild
  // Index changes a commit made and the index has not taken yet, oldest
  // first: a record's id with its new content, or without for a removal.
  // A change only queues its index update, which the next use of the index
  // (or the queue reaching INDEX_BEHIND_UP_TO) applies: a save does not wait
  // for it, and a process that ends before searching never pays for it. The
  // contents are plaintext, wiped once applied or dropped.
  struct IndexChange {
    uint64_t id;
    std::optional<SecretBytes> content;
  };
  static constexpr size_t INDEX_BEHIND_UP_TO = 64;
  mutable std::vector<IndexChange> index_behind_;
  // Queues a change to the index, applying the queue once it is full.
  void index_later(uint64_t id, std::optional<ByteView> content);
  // Joins the build (lending it a hand first), without applying the queue.
  void await_index_build() const;
};

}  // namespace ml
