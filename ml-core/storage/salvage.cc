// Salvage reads with the engine's own codecs (page decoding, log parsing, key
// derivation, record opening) but keeps every result in memory: the page file
// and the log are read through read-only handles (so a copy on read-only media
// can be salvaged too, without the lock files it cannot create there), neither
// is ever created, and nothing is replayed.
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

// Where the newest committed image of each page is in the log, as a replay
// would leave it, and how much of the log parsed. Only the places are kept:
// the images are read from the log when their pages are.
struct LogOverlay {
  std::map<uint64_t, LoggedImage> pages;
  uint64_t transactions = 0;
  uint64_t bytes_skipped = 0;
};

EResult<LogOverlay> read_overlay(File& log) {
  LogOverlay overlay;
  ML_ASSIGN_OR_RETURN(CommittedLog committed, scan_committed(log));
  overlay.bytes_skipped = committed.file_bytes - committed.parsed_bytes;
  overlay.transactions = committed.txs.size();
  for (const auto& tx : committed.txs) {
    for (const LoggedImage& image : tx) {
      // As in a replay, the image names its own slot. An image that does not
      // decode leaves the page file's copy in place.
      if (image.slot) overlay.pages.insert_or_assign(*image.slot, image);
    }
  }
  return overlay;
}

class PageSource {
 public:
  PageSource(File& file, uint64_t length, File* log, const LogOverlay& overlay)
      : file_(file), length_(length), log_(log), overlay_(overlay) {}

  // Slot n as the database would hold it after a replay; nothing for an all-zero slot.
  EResult<std::optional<Page>> read(uint64_t n) {
    if (auto it = overlay_.pages.find(n); it != overlay_.pages.end()) {
      ML_ASSIGN_OR_RETURN(Page page, read_logged_page(*log_, it->second));
      return std::optional<Page>(std::move(page));
    }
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
  // Slots the page file reaches into, a partial last one included.
  uint64_t slots_in_file() const { return length_ / PAGE_SIZE + (length_ % PAGE_SIZE != 0 ? 1 : 0); }

  // The bytes of slot n as the page file holds them, unverified. Only for a
  // slot read() has found whole.
  EResult<Bytes> image(uint64_t n) {
    Bytes bytes(PAGE_SIZE);
    ML_TRY(read_exact_at(file_, n * PAGE_SIZE, bytes.data(), PAGE_SIZE));
    return bytes;
  }

 private:
  File& file_;
  uint64_t length_;
  File* log_;  // null when there is no log, and then no overlay
  const LogOverlay& overlay_;
  DataSlots data_{file_, length_ / PAGE_SIZE};
};

// The header fields and body of a page image whose checksum failed but whose
// magic, version and kind were found sound (decode_page checks the checksum
// last). Header layout, as page.cc writes it:
//   [0,4) magic  [4,6) version LE  [6] kind  [7] flags  [8,16) page id LE
//   [16,24) lsn LE  [24,28) checksum  [28,128) reserved  [128,8192) body
Page fields_of_unverified_page(ByteView image) {
  Page page;
  page.version = load_le16(image.data() + 4);
  page.kind = PageKind(image[6]);
  page.flags = image[7];
  page.page_id = load_le64(image.data() + 8);
  page.lsn = load_le64(image.data() + 16);
  page.body.assign(image.begin() + HEADER_SIZE, image.end());
  return page;
}

// Costs a meta page of this program can hold: it writes 64 MiB, 3 passes and 4
// lanes. Read from a page whose checksum failed, costs far beyond these are a
// damaged field, and deriving with them could run for hours or take all of the
// machine's memory.
bool plausible_costs(const KdfParams& kdf) {
  return kdf.memory_kib <= 16 * DEFAULT_MEMORY_KIB && kdf.iterations <= 16 * DEFAULT_ITERATIONS &&
         kdf.parallelism <= 16 * DEFAULT_PARALLELISM;
}

struct MetaRead {
  DbMeta meta;
  std::optional<EngineError> checksum;  // set when the fields were read past a failed checksum
};

// The meta page: the log's copy, or the page file's, verified; or, when only
// its checksum fails, its fields if they decode to plausible costs. Anything
// else fails with the page's own error, as an opening would.
EResult<MetaRead> read_meta(PageSource& pages) {
  EResult<std::optional<Page>> page = pages.read(0);
  if (page.ok()) {
    if (!*page) return EngineError::invalid_magic(Magic{0, 0, 0, 0});
    ML_ASSIGN_OR_RETURN(DbMeta meta, decode_meta(**page));
    return MetaRead{std::move(meta), std::nullopt};
  }
  if (!page.error().is(ErrorKind::ChecksumMismatch)) return std::move(page).error();
  ML_ASSIGN_OR_RETURN(Bytes image, pages.image(0));
  EResult<DbMeta> fields = decode_meta(fields_of_unverified_page(image));
  if (!fields.ok() || !plausible_costs(fields->kdf)) return std::move(page).error();
  return MetaRead{std::move(fields).value(), std::move(page).error()};
}

bool on_read_only_file_system(const IoError& err) { return err.category() == IoCategory::ReadOnlyFilesystem; }

// Takes the lock file `path` as an opening does; nothing (and a note) where the
// file system is read-only and the lock file cannot be opened for writing.
EResult<std::unique_ptr<FileLock>> lock_unless_read_only(Env& env, const std::string& path,
                                                         const std::string& context, SalvageNotes& notes) {
  auto lock = env.lock_file(path);
  if (lock.ok()) return std::move(lock).value();
  if (!on_read_only_file_system(lock.error())) return io_context(lock.error(), context + path);
  notes.without_locks = true;
  return std::unique_ptr<FileLock>();
}

void add_empty(std::vector<IdRange>& runs, uint64_t first, uint64_t last) {
  if (!runs.empty() && runs.back().last + 1 == first) {
    runs.back().last = last;
  } else {
    runs.push_back(IdRange{first, last});
  }
}

}  // namespace

EResult<SalvageReport> salvage_database(Env& env, const std::string& path, ByteView passphrase,
                                        SalvageNotes* notes_out) {
  SalvageNotes ignored;
  SalvageNotes& notes = notes_out != nullptr ? *notes_out : ignored;
  // The page file must exist before the lock files are taken (and created).
  if (!env.file_exists(path)) return io_context(IoError::from_os(ENOENT), "failed to open main file " + path);
  ML_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> page_lock,
                      lock_unless_read_only(env, path + ".lock", "failed to lock ", notes));
  const std::string log_path = path + "-wal";
  ML_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> log_lock,
                      lock_unless_read_only(env, log_path + ".lock", "failed to lock WAL ", notes));

  std::unique_ptr<File> log;
  LogOverlay overlay;
  if (env.file_exists(log_path)) {
    auto opened = env.open_file_for_reading(log_path);
    if (!opened.ok()) return io_context(opened.error(), "failed to read WAL " + log_path);
    log = std::move(opened).value();
    auto read = read_overlay(*log);
    if (!read.ok()) {
      const IoError* io = read.error().io_error();
      if (io != nullptr) return io_context(*io, "failed to read WAL " + log_path);
      return std::move(read).error();
    }
    overlay = std::move(read).value();
  }
  auto page_file = env.open_file_for_reading(path);
  if (!page_file.ok()) return io_context(page_file.error(), "failed to open main file " + path);
  auto length = (*page_file)->length();
  if (!length.ok()) return io_context(length.error(), "failed to open main file " + path);
  PageSource pages(**page_file, *length, log.get(), overlay);

  // Without the meta page there is no salt, hence no key: nothing can be read.
  ML_ASSIGN_OR_RETURN(MetaRead meta_read, read_meta(pages));
  const DbMeta& meta = meta_read.meta;
  const bool counter_trusted = !meta_read.checksum;
  notes.meta_checksum = std::move(meta_read.checksum);
  ML_ASSIGN_OR_RETURN(SecretKey master, derive_master_key(passphrase, meta.kdf));

  SalvageReport report;
  report.log_transactions = overlay.transactions;
  report.log_bytes_skipped = overlay.bytes_skipped;
  // Every id the counter has given out, and any id the log wrote beyond it.
  // A counter read past a failed checksum may be damaged itself (too low, and
  // records would be missed; far too high, and the scan would never end): the
  // ids the page file reaches into stand in for it.
  const uint64_t counter = counter_trusted ? meta.next_record_id : pages.slots_in_file() - 1;
  const uint64_t highest_slot = pages.highest_overlay_slot();
  const uint64_t last_id = std::max({counter, highest_slot, uint64_t(1)}) - 1;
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
