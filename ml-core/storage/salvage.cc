// Salvage reads with the engine's own codecs (page decoding, log parsing, key
// derivation, record opening) but keeps every result in memory: the page file
// and the log are read whole through read-only handles (so a copy on read-only
// media can be salvaged too), neither is ever created, and nothing is replayed.
#include "storage/salvage.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "crypto/kdf.h"
#include "storage/page.h"
#include "storage/record_seal.h"
#include "storage/schema.h"
#include "storage/wal.h"

namespace ml {
namespace {

EngineError io_context(const IoError& err, const std::string& context) {
  return EngineError(err.with_context(context));
}

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The newest committed image of each page in the log, as a replay would leave
// it, and how much of the log parsed.
struct LogOverlay {
  std::map<uint64_t, Page> pages;
  uint64_t transactions = 0;
  uint64_t bytes_skipped = 0;
};

LogOverlay read_overlay(ByteView log) {
  LogOverlay overlay;
  std::vector<WalRecord> records = parse_log(log);
  uint64_t parsed = 0;
  for (const WalRecord& rec : records) parsed += WAL_HEADER_SIZE + (rec.op == WalOp::PageWrite ? 8 + rec.image.size() : 0);
  overlay.bytes_skipped = log.size() > parsed ? log.size() - parsed : 0;
  auto txs = committed_transactions(std::move(records));
  overlay.transactions = txs.size();
  for (const auto& tx : txs) {
    for (const WalRecord& rec : tx) {
      if (rec.op != WalOp::PageWrite) continue;
      // As in a replay, the image names its own slot. An image that does not
      // decode leaves the page file's copy in place.
      EResult<Page> page = decode_page(rec.image);
      if (page.ok()) overlay.pages.insert_or_assign(page->page_id, std::move(page).value());
    }
  }
  return overlay;
}

class PageSource {
 public:
  PageSource(ByteView file, const LogOverlay& overlay) : file_(file), overlay_(overlay) {}

  // Slot n as the database would hold it after a replay; nothing for an all-zero slot.
  EResult<std::optional<Page>> read(uint64_t n) {
    if (auto it = overlay_.pages.find(n); it != overlay_.pages.end()) return std::optional<Page>(it->second);
    if (n >= PAGE_ID_LIMIT) return EngineError(IoError::with_message(IoCategory::InvalidInput, "page offset overflow"));
    // A file cut short is damage, not a failing disk: the slot's missing
    // bytes are reported as a page of the wrong size (0 when wholly gone).
    if ((n + 1) * PAGE_SIZE > file_.size()) {
      const uint64_t present = file_.size() > n * PAGE_SIZE ? file_.size() - n * PAGE_SIZE : 0;
      return EngineError::invalid_page_size(PAGE_SIZE, present);
    }
    ByteView image = file_.subspan(n * PAGE_SIZE, PAGE_SIZE);
    if (all_zero(image)) return std::optional<Page>();
    ML_ASSIGN_OR_RETURN(Page page, decode_page(image));
    return std::optional<Page>(std::move(page));
  }

  uint64_t highest_overlay_slot() const { return overlay_.pages.empty() ? 0 : overlay_.pages.rbegin()->first; }

 private:
  ByteView file_;
  const LogOverlay& overlay_;
};

}  // namespace

EResult<SalvageReport> salvage_database(Env& env, const std::string& path, ByteView passphrase) {
  // The page file must exist before the lock files are taken (and created).
  if (!env.file_exists(path)) return io_context(IoError::from_os(ENOENT), "failed to open main file " + path);
  const std::string page_lock_path = path + ".lock";
  auto page_lock = env.lock_file(page_lock_path);
  if (!page_lock.ok()) return io_context(page_lock.error(), "failed to lock " + page_lock_path);
  const std::string log_path = path + "-wal";
  const std::string log_lock_path = log_path + ".lock";
  auto log_lock = env.lock_file(log_lock_path);
  if (!log_lock.ok()) return io_context(log_lock.error(), "failed to lock WAL " + log_lock_path);

  Bytes log;
  if (env.file_exists(log_path)) {
    auto read = env.read_file(log_path);
    if (!read.ok()) return io_context(read.error(), "failed to read WAL " + log_path);
    log = std::move(read).value();
  }
  const LogOverlay overlay = read_overlay(log);
  auto page_file = env.read_file(path);
  if (!page_file.ok()) return io_context(page_file.error(), "failed to open main file " + path);
  PageSource pages(*page_file, overlay);

  // Without the meta page there is no salt, hence no key: nothing can be read.
  ML_ASSIGN_OR_RETURN(std::optional<Page> meta_page, pages.read(0));
  if (!meta_page) return EngineError::invalid_magic(Magic{0, 0, 0, 0});
  ML_ASSIGN_OR_RETURN(DbMeta meta, decode_meta(*meta_page));
  ML_ASSIGN_OR_RETURN(SecretKey master, derive_master_key(passphrase, meta.kdf));

  SalvageReport report;
  report.log_transactions = overlay.transactions;
  report.log_bytes_skipped = overlay.bytes_skipped;
  // Every id the counter has given out, and any id the log wrote beyond it.
  const uint64_t highest_slot = pages.highest_overlay_slot();
  const uint64_t last_id = std::max({meta.next_record_id, highest_slot, uint64_t(1)}) - 1;
  uint64_t opened = 0;
  bool decryption_failed = false;
  for (uint64_t id = 1; id <= last_id && id + 1 < PAGE_ID_LIMIT; ++id) {
    EResult<Record> record = [&]() -> EResult<Record> {
      ML_ASSIGN_OR_RETURN(std::optional<Page> page, pages.read(id + 1));
      if (!page) return EngineError::record_not_found(id);
      if (page->kind != PageKind::Data) return EngineError::invalid_page_type(uint8_t(page->kind));
      return open_record_body(master, id, page->body);
    }();
    if (!record.ok()) {
      if (record.error().is(ErrorKind::RecordNotFound)) {
        report.empty.push_back(id);
      } else {
        decryption_failed |= record.error().is(ErrorKind::DecryptionFailed);
        report.unreadable.push_back(UnreadableRecord{id, std::move(record).error()});
      }
      continue;
    }
    ++opened;
    if (!record->deleted) report.records.push_back(std::move(record).value());
  }
  if (opened == 0 && decryption_failed) return EngineError::decryption_failed();
  return report;
}

}  // namespace ml
