// The engine's inside, for ml-core's own tests and the log benchmarks only:
// transactions and checkpoints, which the public Database keeps to itself so
// that no caller can hold a transaction open across a checkpoint or leave
// committed pages out of the page file.
#pragma once

#include "storage/database.h"
#include "storage/wal.h"

namespace ml {

struct DatabaseTestAccess {
  static EResult<Transaction> begin(Database& db) { return db.begin(); }
  static Status checkpoint(Database& db) { return db.checkpoint(); }
  // Sends every page of a batch to the log file as soon as it is written.
  static void stream_every_page(Database& db) { db.wal_->stream_bytes = 1; }
  // Runs `read` as a database that holds no decoded record would, then puts
  // back the ones it held: the reads go to the pages themselves.
  template <typename Read>
  static auto without_kept_records(Database& db, Read&& read) {
    db.await_index();
    DecodedRecords held;
    held.swap(db.decoded_);
    auto result = read();
    held.swap(db.decoded_);
    return result;
  }
  static size_t kept_record_count(const Database& db) { return db.decoded_.size(); }
  // The record kept decoded under `id`, or null.
  static const Record* kept_record(const Database& db, uint64_t id) { return db.decoded_.find(id); }
  // What the page (or the page cache) holds under `id`, tombstones included.
  static EResult<Record> read_stored(Database& db, uint64_t id) { return db.read_stored_record(id); }
  static Status rebuild_index(Database& db, unsigned threads) { return db.rebuild_index(threads); }
  static const SearchIndex& index(const Database& db) {
    db.await_index();
    return db.index_;
  }
  // True while the index of the opening is still being built in the background.
  static bool index_pending(const Database& db) { return db.index_build_ != nullptr; }
  static const Catalog& catalog(const Database& db) { return db.catalog_; }
  static Catalog take_catalog(Database& db) { return std::move(db.catalog_); }
  static void put_catalog(Database& db, Catalog catalog) { db.catalog_ = std::move(catalog); }
};

}  // namespace ml
