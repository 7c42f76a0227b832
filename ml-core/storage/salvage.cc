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
#include <set>

#include "crypto/kdf.h"
#include "crypto/wipe.h"
#include "storage/long_record.h"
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

  // Slot n as a long record's reading wants it; an all-zero slot is damage.
  EResult<PageBody> body(uint64_t n) {
    ML_ASSIGN_OR_RETURN(std::optional<Page> page, read(n));
    if (!page) return EngineError::serialization("page " + std::to_string(n) + " is all zeros");
    return PageBody{page->kind, page->flags, std::move(page->body)};
  }

  // Whether slot n of the page file, whose checksum failed, names itself a
  // page of a long record other than its head (decode_page checks the magic,
  // version and kind before the checksum).
  EResult<bool> long_record_page_past_checksum(uint64_t n) {
    if (overlay_.pages.contains(n)) return false;
    ML_ASSIGN_OR_RETURN(Bytes bytes, image(n));
    return PageKind(bytes[6]) == PageKind::Overflow;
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

// The bytes at the end of `text` that begin a character they do not finish.
size_t cut_character_at_end(ByteView text) {
  for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back) {
    const uint8_t b = text[text.size() - back];
    if ((b & 0xC0) == 0x80) continue;
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// The continuation bytes at the start of `text`, of a character begun before it.
size_t cut_character_at_start(ByteView text) {
  size_t n = 0;
  while (n < std::min<size_t>(3, text.size()) && (text[n] & 0xC0) == 0x80) ++n;
  return n;
}

// A long record's content as it is salvaged: what read, in order, and the
// runs of missing parts between.
class SalvagedContent {
 public:
  explicit SalvagedContent(uint32_t part_count) : part_count_(part_count) {}
  ~SalvagedContent() { secure_wipe(text_.data(), text_.size()); }
  SalvagedContent(const SalvagedContent&) = delete;
  SalvagedContent& operator=(const SalvagedContent&) = delete;

  void add(ByteView part) {
    if (gap_) {
      const size_t cut = cut_character_at_start(part);
      part = part.subspan(cut);
      gap_->bytes += cut;
      mark_gap(true);
    }
    append(text_, part);
  }
  void add_missing(uint32_t first_part, uint32_t last_part, uint64_t bytes) {
    if (gap_) {  // runs of missing parts next to each other make one gap
      gap_->last_part = last_part;
      gap_->bytes += bytes;
      return;
    }
    const size_t cut = cut_character_at_end(text_);
    text_.resize(text_.size() - cut);
    gap_ = Gap{first_part, last_part, bytes + cut};
  }
  // The content, every gap marked.
  Bytes finish() {
    if (gap_) mark_gap(false);
    return std::move(text_);
  }

 private:
  struct Gap {
    uint32_t first_part;
    uint32_t last_part;
    uint64_t bytes;
  };
  // The mark on a line of its own.
  void mark_gap(bool text_follows) {
    std::string line = missing_parts_mark(gap_->first_part, gap_->last_part, part_count_, gap_->bytes);
    if (!text_.empty()) line.insert(line.begin(), '\n');
    if (text_follows) line.push_back('\n');
    append(text_, as_bytes(line));
    gap_.reset();
  }

  uint32_t part_count_;
  Bytes text_;
  std::optional<Gap> gap_;
};

// The record a long head stands for, from what of it reads: every part that
// reads, a mark for every run that does not (each one in `missing`). Fails
// only when the head's first segment or its fields do not read. The pages
// of the head and of its known parts go into `long_pages`.
EResult<Record> salvage_long_record(const RecordKeys& keys, const PartKeys& part_keys, uint64_t id, ByteView body,
                                    const ReadPageBody& read, std::set<uint64_t>& long_pages,
                                    std::vector<MissingPart>& missing) {
  ML_ASSIGN_OR_RETURN(HeadSegments segments, open_head_segments(keys, id, body, read));
  long_pages.insert(segments.continuation_pages.begin(), segments.continuation_pages.end());
  std::vector<ByteRange> lost;
  for (const LostSegment& l : segments.lost) lost.push_back(l.bytes);
  std::vector<bool> known;
  ML_ASSIGN_OR_RETURN(LongHead head, decode_head(segments.plain.bytes(), lost, known));
  const size_t head_length = segments.plain.bytes().size();
  segments.plain.wipe();
  if (head.fields.id != id) {
    return EngineError::serialization("record id mismatch: expected " + std::to_string(id) + ", found " +
                                      std::to_string(head.fields.id));
  }
  for (size_t k = 0; k < head.parts.size(); ++k) {
    if (known[k]) long_pages.insert(head.parts[k].page);
  }
  if (head.fields.deleted) return head.fields;

  const uint32_t count = uint32_t(head.parts.size());
  // The bytes held by the known parts from each one to the end: a run of
  // unknown ones holds what the known ones around it leave.
  std::vector<uint64_t> known_after(count + 1, 0);
  for (size_t k = count; k-- > 0;) known_after[k] = known_after[k + 1] + (known[k] ? head.parts[k].length : 0);
  SalvagedContent content(count);
  uint64_t at = 0;
  for (uint32_t k = 0; k < count;) {
    if (!known[k]) {
      uint32_t end = k;
      while (end < count && !known[end]) ++end;
      const uint64_t bytes = head.content_length - at - known_after[end];
      // The continuation that held the run's first entry (the entries end the head).
      const size_t entry = head_length - (size_t(count) - k) * PART_ENTRY_SIZE;
      auto segment = std::find_if(segments.lost.begin(), segments.lost.end(),
                                  [&](const LostSegment& l) { return entry < l.bytes.end; });
      if (segment == segments.lost.end()) segment = segments.lost.begin();
      missing.push_back(MissingPart{id, k + 1, end, count, std::nullopt, at, at + bytes, segment->page,
                                    segment->error});
      content.add_missing(k + 1, end, bytes);
      at += bytes;
      k = end;
      continue;
    }
    const PartRef& ref = head.parts[k];
    EResult<Bytes> part = [&]() -> EResult<Bytes> {
      ML_ASSIGN_OR_RETURN(PageBody page, read(ref.page));
      if (page.kind != PageKind::Overflow || page.flags != 0) {
        return EngineError::serialization("page " + std::to_string(ref.page) + " holds no part");
      }
      return open_part(part_keys, ref, page.body);
    }();
    if (part.ok()) {
      content.add(*part);
      secure_wipe(part->data(), part->size());
    } else {
      missing.push_back(MissingPart{id, k + 1, k + 1, count, ref.page, at, at + ref.length, std::nullopt,
                                    std::move(part).error()});
      content.add_missing(k + 1, k + 1, ref.length);
    }
    at += ref.length;
    ++k;
  }
  Bytes text = content.finish();
  Record record = head.fields;
  record.payload = long_record_payload(head, text);
  secure_wipe(text.data(), text.size());
  return record;
}

// Takes the ids of `pages` (page = id + 1) out of the runs.
std::vector<IdRange> without_pages(const std::vector<IdRange>& runs, const std::set<uint64_t>& pages) {
  std::vector<IdRange> out;
  for (IdRange run : runs) {
    for (auto it = pages.lower_bound(run.first + 1); it != pages.end() && *it - 1 <= run.last; ++it) {
      if (*it - 1 > run.first) out.push_back(IdRange{run.first, *it - 2});
      run.first = *it;  // the id after
    }
    if (run.first <= run.last) out.push_back(run);
  }
  return out;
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
  const RecordKeys keys(master);
  const PartKeys part_keys(master);
  const ReadPageBody read_body = [&pages](uint64_t page) { return pages.body(page); };
  std::set<uint64_t> long_pages;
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
    bool long_record_page = false;
    EResult<Record> record = [&]() -> EResult<Record> {
      EResult<std::optional<Page>> read = pages.read(id + 1);
      if (!read.ok() && read.error().is(ErrorKind::ChecksumMismatch)) {
        ML_ASSIGN_OR_RETURN(long_record_page, pages.long_record_page_past_checksum(id + 1));
      }
      ML_ASSIGN_OR_RETURN(std::optional<Page> page, std::move(read));
      if (!page) return EngineError::record_not_found(id);
      long_record_page = page->kind == PageKind::Overflow;
      if (long_record_page) return EngineError::record_not_found(id);
      if (page->kind != PageKind::Data) return EngineError::invalid_page_type(uint8_t(page->kind));
      if (page->flags == PAGE_FLAG_LONG_HEAD) {
        return salvage_long_record(keys, part_keys, id, page->body, read_body, long_pages, report.missing_parts);
      }
      return open_record_body(keys, id, page->body);
    }();
    if (long_record_page) continue;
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
  // A damaged or empty page of a long record whose head read is told of
  // with that record (the scan may meet it before or after the head), not as
  // an id of its own.
  std::erase_if(report.unreadable, [&](const UnreadableRecord& u) { return long_pages.contains(u.id + 1); });
  report.empty = without_pages(report.empty, long_pages);
  return report;
}

std::string missing_parts_mark(uint32_t first_part, uint32_t last_part, uint32_t part_count, uint64_t bytes) {
  const std::string parts = first_part == last_part ? "part " + std::to_string(first_part)
                                                    : "parts " + std::to_string(first_part) + " to " +
                                                          std::to_string(last_part);
  return "[salvage: " + std::to_string(bytes) + " bytes missing here, " + parts + " of " +
         std::to_string(part_count) + " not read]";
}

size_t SalvageReport::incomplete_records() const {
  size_t n = 0;
  for (size_t i = 0; i < missing_parts.size(); ++i) {
    n += i == 0 || missing_parts[i].record_id != missing_parts[i - 1].record_id;
  }
  return n;
}

uint64_t SalvageReport::empty_count() const {
  uint64_t n = 0;
  for (const IdRange& run : empty) n += run.last - run.first + 1;
  return n;
}

}  // namespace ml
