// Database lifecycle: opening (create or open existing, with log replay and key
// derivation; a page file cut short inside a page the log rewrites is
// replayed whole), page count, flush_cache and closing. Every handle and the
// key are members, so an opening that fails part-way releases everything
// simply by dropping the half-built object.
#include "storage/database.h"

#include <algorithm>
#include <string>

#include "platform/memory.h"
#include "storage/page.h"
#include "storage/wal.h"

namespace ml {
namespace {

EngineError io_context(const IoError& err, const std::string& context) {
  return EngineError(err.with_context(context));
}

// The parameters of a new database: fresh defaults, or the test's cheaper
// costs. A caller-provided salt is kept unless it is all zeros.
KdfParams params_for_new_database(Env& env, const OpenOptions& options) {
  KdfParams params = new_kdf_params(env);
  if (options.new_database_kdf) {
    const KdfParams& wanted = *options.new_database_kdf;
    params.memory_kib = wanted.memory_kib;
    params.iterations = wanted.iterations;
    params.parallelism = wanted.parallelism;
    bool zero_salt = std::all_of(wanted.salt.begin(), wanted.salt.end(), [](uint8_t b) { return b == 0; });
    if (!zero_salt) params.salt = wanted.salt;
  }
  return params;
}

// True when a committed batch of the log writes the slot in which the page
// file ends part-way. Reading fails quietly: the caller then refuses the file.
bool log_rewrites_last_slot(File& log, File& page_file, size_t window) {
  auto length = page_file.length();
  auto committed = scan_committed(log, window);
  if (!length.ok() || !committed.ok()) return false;
  const uint64_t torn_slot = *length / PAGE_SIZE;
  for (const auto& tx : committed->txs) {
    for (const LoggedImage& image : tx) {
      if (image.slot == torn_slot) return true;
    }
  }
  return false;
}

// The length of the file at `path`; 0 when there is none.
EResult<uint64_t> length_if_any(Env& env, const std::string& path) {
  if (!env.file_exists(path)) return uint64_t(0);
  auto file = env.open_file_for_reading(path);
  if (!file.ok()) return io_context(file.error(), "failed to open " + path);
  ML_ASSIGN_OR_RETURN(uint64_t length, (*file)->length());
  return length;
}

}  // namespace

EResult<DatabaseStatus> database_status(Env& env, const std::string& path) {
  DatabaseStatus status;
  ML_ASSIGN_OR_RETURN(uint64_t length, length_if_any(env, path));
  // Page 0 is the meta page and page 1 is never written: anything past them is a record's page.
  status.exists = length > 0;
  status.empty = length <= 2 * PAGE_SIZE;
  const std::string log_path = path + "-wal";
  ML_ASSIGN_OR_RETURN(uint64_t log_length, length_if_any(env, log_path));
  if (log_length == 0) return status;
  auto log = env.open_file_for_reading(log_path);
  if (!log.ok()) return io_context(log.error(), "failed to open WAL " + log_path);
  ML_ASSIGN_OR_RETURN(CommittedLog committed, scan_committed(**log));
  for (const auto& tx : committed.txs) {
    for (const LoggedImage& image : tx) {
      status.exists = true;
      // An image that does not verify counts as a record: the opening fails on it.
      if (!image.slot || *image.slot >= 2) status.empty = false;
    }
  }
  return status;
}

Database::Database(Env& env, std::string path)
    : env_(env), path_(std::move(path)), wal_(std::make_unique<Wal>()) {}

// The index build goes first: it reads the records and the key below.
Database::~Database() { index_build_.reset(); }

EResult<std::unique_ptr<Database>> Database::open(Env& env, const std::string& path, ByteView passphrase,
                                                  const OpenOptions& options) {
  std::unique_ptr<Database> db(new Database(env, path));
  db->keep_decoded_from_ = options.keep_decoded_from;
  db->keep_rebuilt_records_ = options.keep_rebuilt_records;
  // A file created here is only a name in the folder until the folder is flushed.
  const bool creates_files = !env.file_exists(path) || !env.file_exists(path + "-wal");

  auto page_file = env.open_file(path);
  if (!page_file.ok()) return io_context(page_file.error(), "failed to open main file " + path);
  db->page_file_ = std::move(page_file).value();

  const std::string page_lock_path = path + ".lock";
  auto page_lock = env.lock_file(page_lock_path);
  if (!page_lock.ok()) return io_context(page_lock.error(), "failed to lock " + page_lock_path);
  db->page_lock_ = std::move(page_lock).value();

  // A page file that ends in part of a page is refused, unless the log's
  // committed batches rewrite that page: then it is what a checkpoint cut
  // short (by a full disk, say) left behind, and the replay below makes it
  // whole. Anything that stands in the way of telling fails with this refusal.
  const Status whole = check_length(*db->page_file_, path);
  db->wal_->path = path + "-wal";
  if (!whole.ok() && !env.file_exists(db->wal_->path)) return whole.error();

  auto log_file = env.open_file(db->wal_->path);
  if (!log_file.ok()) {
    if (!whole.ok()) return whole.error();
    return io_context(log_file.error(), "failed to open WAL " + db->wal_->path);
  }
  db->wal_->file = std::move(log_file).value();

  const std::string log_lock_path = db->wal_->path + ".lock";
  auto log_lock = env.lock_file(log_lock_path);
  if (!log_lock.ok()) {
    if (!whole.ok()) return whole.error();
    return io_context(log_lock.error(), "failed to lock WAL " + log_lock_path);
  }
  db->wal_->lock = std::move(log_lock).value();
  if (options.log_read_window) db->wal_->read_window = *options.log_read_window;
  if (!whole.ok() && !log_rewrites_last_slot(*db->wal_->file, *db->page_file_, db->wal_->read_window))
    return whole.error();
  if (creates_files) {
    if (auto flushed = env.sync_dir(parent_dir(path)); !flushed.ok())
      return io_context(flushed.error(), "failed to flush the folder of " + path);
  }

  db->wal_->emptied();
  db->wal_->next_tx_id = 1;
  db->next_lsn_ = 1;

  ML_ASSIGN_OR_RETURN(uint64_t replayed, recover(*db->wal_, *db->page_file_));
  if (replayed > 0) {
    env.stderr_line("ml-core: recovered " + std::to_string(replayed) + " transaction(s) from WAL");
  }
  if (!whole.ok()) ML_TRY(check_length(*db->page_file_, path));

  ML_ASSIGN_OR_RETURN(uint64_t pages, db->page_count());
  if (pages == 0) {
    db->meta_ = DbMeta{};
    db->meta_.kdf = params_for_new_database(env, options);
    ML_ASSIGN_OR_RETURN(db->master_key_, derive_master_key(passphrase, db->meta_.kdf));
    ML_ASSIGN_OR_RETURN(Transaction tx, db->begin());
    ML_TRY(tx.write_page(encode_meta(db->meta_)));
    ML_TRY(tx.commit());
    ML_TRY(db->checkpoint());
  } else {
    EResult<Page> meta_page = [&]() -> EResult<Page> {
      ML_ASSIGN_OR_RETURN(Transaction tx, db->begin());
      EResult<Page> page = tx.read_page(0);
      tx.rollback();
      return page;
    }();
    if (!meta_page.ok()) return std::move(meta_page).error();
    ML_ASSIGN_OR_RETURN(db->meta_, decode_meta(*meta_page));
    ML_ASSIGN_OR_RETURN(db->master_key_, derive_master_key(passphrase, db->meta_.kdf));
  }

  db->keys_ = std::make_unique<RecordKeys>(db->master_key_);
  db->part_keys_ = std::make_unique<PartKeys>(db->master_key_);
  db->page_cache_.clear();
  db->index_.clear();
  ML_TRY(db->rebuild_at_opening(options.index_in_background_from));
  return db;
}

EResult<uint64_t> Database::page_count() { return ml::page_count(*page_file_); }

Status Database::flush_cache() {
  ML_TRY(checkpoint());
  page_cache_.clear();
  return {};
}

}  // namespace ml
