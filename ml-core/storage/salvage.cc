// Salvage reads with the engine's own codecs (page decoding, log parsing, key
// derivation, record opening) but keeps every result in memory: the page file
// and the log are read through read-only handles (so a copy on read-only media
// can be salvaged too), neither is ever created, and nothing is replayed.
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
  PageSource(File& file, uint64_t length, const LogOverlay& overlay)
      : file_(file), length_(length), overlay_(overlay) {}

  // Slot n as the database would hold it after a replay; nothing for an all-zero slot.
  EResult<std::optional<Page>> read(uint64_t n) {
    if (auto it = overlay_.pages.find(n); it != overlay_.pages.end()) return std::optional<Page>(it->second);
    if (n >= PAGE_ID_LIMIT) return EngineError(IoError::with_message(IoCategory::InvalidInput, "page offset overflow"));
    // A file cut short is damage, not a failing disk: the slot's missing
    // bytes are reported as a page of the wrong size (0 when wholly gone).
    if ((n + 1) * PAGE_SIZE > length_) {
      const uint64_t present = length_ > n * PAGE_SIZE ? length_ - n * PAGE_SIZE : 0;
      return EngineError::invalid_page_size(PAGE_SIZE, present);
    }
    uint8_t image[PAGE_SIZE];
    ML_TRY(read_exact_at(file_, n * PAGE_SIZE, image, PAGE_SIZE));
    if (all_zero(ByteView(image, PAGE_SIZE))) return std::optional<Page>();
    ML_ASSIGN_OR_RETURN(Page page, decode_page(ByteView(image, PAGE_SIZE)));
    return std::optional<Page>(std::move(page));
  }

  // The first slot at or after n that may hold anything: one the log wrote,
  // one in the file's data, or the first past the file's whole pages (which
  // read() reports as missing). The slots skipped lie in a hole: all zeros.
  // n must not decrease from one call to the next.
  EResult<uint64_t> next_slot(uint64_t n) {
    const uint64_t whole = length_ / PAGE_SIZE;
    if (n >= whole) return n;
    ML_ASSIGN_OR_RETURN(std::optional<uint64_t> data, data_.next(n));
    uint64_t slot = data.value_or(whole);
    if (auto it = overlay_.pages.lower_bound(n); it != overlay_.pages.end()) slot = std::min(slot, it->first);
    return slot;
  }

  uint64_t highest_overlay_slot() const { return overlay_.pages.empty() ? 0 : overlay_.pages.rbegin()->first; }

 private:
  File& file_;
  uint64_t length_;
  const LogOverlay& overlay_;
  DataSlots data_{file_, length_ / PAGE_SIZE};
};

void add_empty(std::vector<IdRange>& runs, uint64_t first, uint64_t last) {
  if (!runs.empty() && runs.back().last + 1 == first) {
    runs.back().last = last;
  } else {
    runs.push_back(IdRange{first, last});
  }
}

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
  auto page_file = env.open_file_for_reading(path);
  if (!page_file.ok()) return io_context(page_file.error(), "failed to open main file " + path);
  auto length = (*page_file)->length();
  if (!length.ok()) return io_context(length.error(), "failed to open main file " + path);
  PageSource pages(**page_file, *length, overlay);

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
    ML_ASSIGN_OR_RETURN(uint64_t slot, pages.next_slot(id + 1));
    if (slot > id + 1) {  // a hole
      const uint64_t last_empty = std::min(slot - 2, last_id);
      add_empty(report.empty, id, last_empty);
      id = last_empty;
      continue;
    }
    EResult<Record> record = [&]() -> EResult<Record> {
      ML_ASSIGN_OR_RETURN(std::optional<Page> page, pages.read(id + 1));
      if (!page) return EngineError::record_not_found(id);
      if (page->kind != PageKind::Data) return EngineError::invalid_page_type(uint8_t(page->kind));
      return open_record_body(master, id, page->body);
    }();
    if (!record.ok()) {
      if (record.error().is(ErrorKind::RecordNotFound)) {
        add_empty(report.empty, id, id);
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

uint64_t SalvageReport::empty_count() const {
  uint64_t n = 0;
  for (const IdRange& run : empty) n += run.last - run.first + 1;
  return n;
}

}  // namespace ml
