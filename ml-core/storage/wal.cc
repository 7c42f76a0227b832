// Log records, transactions, checkpoint and replay.
#include "storage/wal.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "storage/database.h"

namespace ml {
namespace {

constexpr uint8_t kWalMagic[4] = {'M', 'L', 'W', 'L'};

bool contains(const std::vector<uint64_t>& ids, uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void forget(std::vector<uint64_t>& ids, uint64_t id) { std::erase(ids, id); }

// The payload length of the record whose header `h` is, when its magic and op
// are right and `available` bytes hold its payload; a page write's payload
// holds at least its page id.
std::optional<uint32_t> checked_payload_len(const uint8_t* h, uint64_t available) {
  if (std::memcmp(h, kWalMagic, 4) != 0) return std::nullopt;
  const uint8_t op = h[12];
  if (op < uint8_t(WalOp::Begin) || op > uint8_t(WalOp::Abort)) return std::nullopt;
  const uint32_t len = load_le32(h + 16);
  if (len > available) return std::nullopt;
  if (WalOp(op) == WalOp::PageWrite && len < 8) return std::nullopt;
  return len;
}

// Appends `pending` at the end of the log, flushed when `durable`, and returns
// where it went. On failure the log is cut back to where it was, so that a
// torn batch can never hide the batches written after it, and `pending` is
// kept for the next write-out. On success the written buffer stays with the
// images that refer to it (if any) and `pending` starts afresh.
EResult<uint64_t> write_out(Wal& wal, bool durable) {
  ML_ASSIGN_OR_RETURN(uint64_t end, wal.file->length());
  if (end != wal.length) wal.only_ours = false;  // someone else changed the file
  const Bytes& pending = *wal.pending;
  IoStatus st = write_all_at(*wal.file, end, pending.data(), pending.size());
  if (st.ok() && durable) st = wal.file->sync();
  if (!st.ok()) {
    if (!wal.file->set_length(end).ok()) wal.only_ours = false;
    wal.length = end;
    return EngineError(std::move(st).error());
  }
  wal.length = end + pending.size();
  wal.pending = std::make_shared<Bytes>();
  return end;
}

// Reads back the image of the PageWrite record whose image starts at
// `offset` of the log file, checking the record whole: the file is ours while
// the log state is trusted, but a read that came back wrong must not become a
// page.
Status read_logged_image(File& log, uint64_t offset, uint64_t page_id, uint8_t* image) {
  constexpr size_t kRecord = WAL_HEADER_SIZE + WAL_PAGE_PAYLOAD_SIZE;
  if (offset < WAL_HEADER_SIZE + 8) return EngineError::wal_truncated();
  Bytes record(kRecord);
  ML_TRY(read_exact_at(log, offset - WAL_HEADER_SIZE - 8, record.data(), record.size()));
  const uint8_t* h = record.data();
  if (std::memcmp(h, kWalMagic, 4) != 0) return EngineError::wal_invalid_magic(Magic{h[0], h[1], h[2], h[3]});
  if (h[12] != uint8_t(WalOp::PageWrite)) return EngineError::wal_invalid_op(h[12]);
  if (load_le32(h + 16) != WAL_PAGE_PAYLOAD_SIZE) return EngineError::wal_truncated();
  const uint32_t crc = crc32_update(crc32_update(0, ByteView(h, 20)), ByteView(h + WAL_HEADER_SIZE, WAL_PAGE_PAYLOAD_SIZE));
  if (crc != load_le32(h + 20)) return EngineError::wal_checksum_mismatch(load_le32(h + 20), crc);
  if (load_le64(h + WAL_HEADER_SIZE) != page_id) return EngineError::wal_truncated();
  std::memcpy(image, h + WAL_HEADER_SIZE + 8, PAGE_SIZE);
  return {};
}

Status read_committed_image(const Wal& wal, uint64_t page_id, const CommittedImage& c, uint8_t* image) {
  if (c.log_offset == 0) {
    restore_zero_fill(c.kept, image);
    return {};
  }
  return read_logged_image(*wal.file, c.log_offset, page_id, image);
}

// Writes pages into the page file and makes it durable; `write` puts each page
// in its slot, and `slots` lists those slots in ascending order. The slots past
// the file's end are reserved first (only those: the holes of a sparse file
// stay holes), so a full disk fails the reservation before any page is written
// instead of a write halfway through a page; and when anything fails, a file
// that grew is cut back to its old length. Either way the page file never ends
// in part of a page this wrote, and the log, which the caller keeps on
// failure, still holds every page. (Pages written below the old end stay as
// far as they got; the log's copy replaces them at the next checkpoint or
// opening.)
template <typename Write>
Status write_pages_durably(File& page_file, const std::vector<uint64_t>& slots, Write&& write) {
  if (slots.empty()) return write();  // writes nothing, or refuses what it was given
  if (slots.back() >= PAGE_ID_LIMIT) {
    return EngineError(IoError::with_message(IoCategory::InvalidInput, "page offset overflow"));
  }
  // The last slot below the limit ends exactly at 2^64, which no file reaches.
  auto end_of = [](uint64_t slot) { return slot + 1 == PAGE_ID_LIMIT ? UINT64_MAX : (slot + 1) * PAGE_SIZE; };
  ML_ASSIGN_OR_RETURN(uint64_t old_length, page_file.length());
  const bool grows = end_of(slots.back()) > old_length;
  Status st = [&]() -> Status {
    // One reservation per run of adjacent slots past the old end.
    for (size_t i = 0; i < slots.size();) {
      size_t j = i + 1;
      while (j < slots.size() && slots[j] == slots[j - 1] + 1) ++j;
      const uint64_t from = std::max(slots[i] * PAGE_SIZE, old_length);
      const uint64_t to = end_of(slots[j - 1]);
      if (to > from) ML_TRY(page_file.reserve(from, to - from));
      i = j;
    }
    ML_TRY(write());
    ML_TRY(page_file.sync());
    return {};
  }();
  if (!st.ok() && grows) (void)page_file.set_length(old_length);
  return st;
}


}  // namespace

Bytes without_zero_fill(ByteView image) { return Bytes(image.begin(), image.begin() + nonzero_end(image)); }

void restore_zero_fill(const Bytes& kept, uint8_t* image) {
  std::memcpy(image, kept.data(), kept.size());
  std::memset(image + kept.size(), 0, PAGE_SIZE - kept.size());
}

void append_wal_record(Bytes& out, uint64_t tx_id, WalOp op, ByteView a, ByteView b) {
  size_t at = out.size();
  out.resize(at + WAL_HEADER_SIZE + a.size() + b.size());
  uint8_t* r = out.data() + at;
  std::memcpy(r, kWalMagic, 4);
  store_le64(r + 4, tx_id);
  r[12] = uint8_t(op);
  r[13] = r[14] = r[15] = 0;
  store_le32(r + 16, uint32_t(a.size() + b.size()));
  store_le32(r + 20, 0);
  if (!a.empty()) std::memcpy(r + WAL_HEADER_SIZE, a.data(), a.size());
  if (!b.empty()) std::memcpy(r + WAL_HEADER_SIZE + a.size(), b.data(), b.size());
  uint32_t crc = crc32_update(0, ByteView(r, 20));
  crc = crc32_update(crc, ByteView(r + WAL_HEADER_SIZE, a.size() + b.size()));
  store_le32(r + 20, crc);
}

std::vector<WalRecord> parse_log(ByteView log) {
  std::vector<WalRecord> records;
  size_t off = 0;
  while (log.size() - off >= WAL_HEADER_SIZE) {
    const uint8_t* h = log.data() + off;
    auto len = checked_payload_len(h, log.size() - off - WAL_HEADER_SIZE);
    if (!len) break;
    const uint8_t* payload = h + WAL_HEADER_SIZE;
    uint32_t crc = crc32_update(crc32_update(0, ByteView(h, 20)), ByteView(payload, *len));
    if (crc != load_le32(h + 20)) break;
    WalRecord rec;
    rec.tx_id = load_le64(h + 4);
    rec.op = WalOp(h[12]);
    if (rec.op == WalOp::PageWrite) {
      rec.page_id = load_le64(payload);
      rec.image.assign(payload + 8, payload + *len);
    }
    records.push_back(std::move(rec));
    off += WAL_HEADER_SIZE + *len;
  }
  return records;
}

IoResult<uint64_t> LogScanner::length() {
  if (!length_) {
    ML_ASSIGN_OR_RETURN(uint64_t len, log_.length());
    length_ = len;
  }
  return *length_;
}

IoResult<ByteView> LogScanner::view(uint64_t offset, size_t n) {
  if (offset >= buffer_offset_ && offset - buffer_offset_ <= buffer_.size() &&
      n <= buffer_.size() - (offset - buffer_offset_)) {
    return ByteView(buffer_.data() + (offset - buffer_offset_), n);
  }
  ML_ASSIGN_OR_RETURN(uint64_t len, length());
  const uint64_t left = len > offset ? len - offset : 0;
  const size_t want = std::max<size_t>(n, size_t(std::min<uint64_t>(window_, left)));
  buffer_.resize(want);
  buffer_offset_ = offset;
  IoStatus st = read_exact_at(log_, offset, buffer_.data(), want);
  if (!st.ok()) {
    buffer_.clear();
    return std::move(st).error();
  }
  return ByteView(buffer_.data(), n);
}

EResult<std::optional<WalRecordView>> LogScanner::next() {
  if (ended_) return std::optional<WalRecordView>();
  ML_ASSIGN_OR_RETURN(uint64_t len_file, length());
  const uint64_t left = len_file > at_ ? len_file - at_ : 0;
  auto stop = [&] {
    ended_ = true;
    return std::optional<WalRecordView>();
  };
  if (left < WAL_HEADER_SIZE) return stop();
  uint8_t h[WAL_HEADER_SIZE];
  {
    ML_ASSIGN_OR_RETURN(ByteView header, view(at_, WAL_HEADER_SIZE));
    std::memcpy(h, header.data(), WAL_HEADER_SIZE);
  }
  auto len = checked_payload_len(h, left - WAL_HEADER_SIZE);
  if (!len) return stop();
  WalRecordView rec;
  rec.tx_id = load_le64(h + 4);
  rec.op = WalOp(h[12]);
  rec.offset = at_;
  rec.payload_len = *len;
  uint32_t crc = crc32_update(0, ByteView(h, 20));
  if (WAL_HEADER_SIZE + size_t(*len) <= window_) {
    ML_ASSIGN_OR_RETURN(ByteView whole, view(at_, WAL_HEADER_SIZE + *len));
    rec.payload = whole.subspan(WAL_HEADER_SIZE);
    crc = crc32_update(crc, rec.payload);
  } else {
    rec.whole = false;
    for (uint64_t done = 0; done < *len;) {
      const size_t n = size_t(std::min<uint64_t>(window_, *len - done));
      ML_ASSIGN_OR_RETURN(ByteView part, view(at_ + WAL_HEADER_SIZE + done, n));
      crc = crc32_update(crc, part);
      done += n;
    }
  }
  if (crc != load_le32(h + 20)) return stop();
  at_ += WAL_HEADER_SIZE + *len;
  return std::optional<WalRecordView>(rec);
}

EResult<CommittedLog> scan_committed(File& log, size_t window) {
  LogScanner scanner(log, window);
  TxGroups<LoggedImage> groups;
  for (;;) {
    ML_ASSIGN_OR_RETURN(std::optional<WalRecordView> rec, scanner.next());
    if (!rec) break;
    groups.note(rec->tx_id, rec->op);
    if (rec->op != WalOp::PageWrite) continue;
    LoggedImage image{rec->offset + WAL_HEADER_SIZE + 8, uint64_t(rec->payload_len) - 8, std::nullopt};
    if (rec->whole) {
      ByteView bytes = rec->payload.subspan(8);
      // A replay places an image by the id inside it, once it verifies.
      if (verify_page(bytes).ok()) image.slot = load_le64(bytes.data() + 8);
    }
    groups.add(rec->tx_id, image);
  }
  CommittedLog out;
  out.txs = std::move(groups).take_committed();
  out.parsed_bytes = scanner.parsed_end();
  ML_ASSIGN_OR_RETURN(out.file_bytes, log.length());
  return out;
}

EResult<Page> read_logged_page(LogScanner& scanner, const LoggedImage& image) {
  if (image.size != PAGE_SIZE) return EngineError::invalid_page_size(PAGE_SIZE, image.size);
  ML_ASSIGN_OR_RETURN(ByteView bytes, scanner.view(image.offset, PAGE_SIZE));
  return decode_page(bytes);
}

EResult<Page> read_logged_page(File& log, const LoggedImage& image) {
  if (image.size != PAGE_SIZE) return EngineError::invalid_page_size(PAGE_SIZE, image.size);
  uint8_t bytes[PAGE_SIZE];
  ML_TRY(read_exact_at(log, image.offset, bytes, PAGE_SIZE));
  return decode_page(ByteView(bytes, PAGE_SIZE));
}

std::vector<std::vector<WalRecord>> committed_transactions(std::vector<WalRecord> records) {
  TxGroups<WalRecord> groups;
  for (WalRecord& rec : records) {
    groups.note(rec.tx_id, rec.op);
    groups.add(rec.tx_id, std::move(rec));
  }
  return std::move(groups).take_committed();
}

EResult<uint64_t> apply_logged(File& log, File& page_file, const CommittedLog& committed, size_t window) {
  // The slots the images name; an image that does not verify stops the
  // writing below anyway.
  std::vector<uint64_t> slots;
  for (const auto& tx : committed.txs) {
    for (const LoggedImage& image : tx) {
      if (image.slot) slots.push_back(*image.slot);
    }
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  LogScanner reader(log, window);
  uint64_t written = 0;
  ML_TRY(write_pages_durably(page_file, slots, [&]() -> Status {
    for (const auto& tx : committed.txs) {
      for (const LoggedImage& image : tx) {
        // Placement follows the id inside the verified image.
        ML_ASSIGN_OR_RETURN(Page page, read_logged_page(reader, image));
        ML_TRY(write_page(page_file, page));
        ++written;
      }
    }
    return {};
  }));
  return written;
}

Status checkpoint(Wal& wal, File& page_file) {
  ML_ASSIGN_OR_RETURN(CommittedLog committed, scan_committed(*wal.file, wal.read_window));
  // The log is the only copy of these pages until the page file is durable.
  ML_TRY(apply_logged(*wal.file, page_file, committed, wal.read_window));
  ML_TRY(wal.file->set_length(0));  // not flushed: see the header
  wal.emptied();
  return {};
}

Status checkpoint_from_memory(Wal& wal, File& page_file) {
  ML_ASSIGN_OR_RETURN(uint64_t len, wal.file->length());
  if (!wal.only_ours || len != wal.length) return checkpoint(wal, page_file);
  // The images are the ones this process encoded and committed; the newest of
  // each page is what replaying the log would leave in its slot.
  std::vector<uint64_t> slots;
  slots.reserve(wal.committed_images.size());
  for (const auto& [page_id, kept] : wal.committed_images) slots.push_back(page_id);  // the map is in page order
  ML_TRY(write_pages_durably(page_file, slots, [&]() -> Status {
    uint8_t image[PAGE_SIZE];
    for (const auto& [page_id, committed] : wal.committed_images) {
      ML_TRY(read_committed_image(wal, page_id, committed, image));
      ML_TRY(write_all_at(page_file, page_id * PAGE_SIZE, image, PAGE_SIZE));
    }
    return {};
  }));
  ML_TRY(wal.file->set_length(0));  // not flushed: see the header
  wal.emptied();
  return {};
}

EResult<uint64_t> recover(Wal& wal, File& page_file) {
  ML_ASSIGN_OR_RETURN(CommittedLog committed, scan_committed(*wal.file, wal.read_window));
  ML_TRY(apply_logged(*wal.file, page_file, committed, wal.read_window));
  if (committed.file_bytes != 0) ML_TRY(wal.file->set_length(0));
  ML_TRY(wal.file->sync());
  wal.emptied();
  return uint64_t(committed.txs.size());
}

// --- Transaction -----------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_),
      pages_(std::move(other.pages_)),
      in_pending_(std::move(other.in_pending_)),
      tx_id_(other.tx_id_),
      active_(other.active_) {
  other.db_ = nullptr;
  other.active_ = false;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    rollback();
    db_ = other.db_;
    pages_ = std::move(other.pages_);
    in_pending_ = std::move(other.in_pending_);
    tx_id_ = other.tx_id_;
    active_ = other.active_;
    other.db_ = nullptr;
    other.active_ = false;
  }
  return *this;
}

Transaction::~Transaction() { rollback(); }

Status Transaction::read_image(const ImageRef& ref, uint64_t page_id, uint8_t* image) const {
  if (ref.buffer != nullptr) {
    std::memcpy(image, ref.buffer->data() + ref.offset, PAGE_SIZE);
    return {};
  }
  return read_logged_image(*db_->wal_->file, ref.offset, page_id, image);
}

EResult<Page> Transaction::read_page(uint64_t n) {
  if (db_ == nullptr) return EngineError::wal_unknown_tx(tx_id_);
  uint8_t image[PAGE_SIZE];
  if (auto it = pages_.find(n); it != pages_.end()) {
    ML_TRY(read_image(it->second, n, image));
    return decode_page(ByteView(image, PAGE_SIZE));
  }
  // A committed page reaches the page file only at the next checkpoint; until
  // then its newest image is the one the log state holds.
  const Wal& wal = *db_->wal_;
  if (auto it = wal.committed_images.find(n); it != wal.committed_images.end()) {
    ML_TRY(read_committed_image(wal, n, it->second, image));
    return decode_page(ByteView(image, PAGE_SIZE));
  }
  return ml::read_page(*db_->page_file_, n);
}

Status Transaction::write_page(Page page) {
  if (db_ == nullptr) return EngineError::wal_unknown_tx(tx_id_);
  page.lsn = db_->next_lsn_++;
  uint8_t image[PAGE_SIZE];
  encode_page_into(page, image);
  Wal& wal = *db_->wal_;
  if (!contains(wal.active_txs, tx_id_)) return EngineError::wal_unknown_tx(tx_id_);
  uint8_t id[8];
  store_le64(id, page.page_id);
  const size_t at = wal.pending->size() + WAL_HEADER_SIZE + sizeof id;
  append_wal_record(*wal.pending, tx_id_, WalOp::PageWrite, ByteView(id, 8), ByteView(image, PAGE_SIZE));
  pages_.insert_or_assign(page.page_id, ImageRef{wal.pending, at});
  in_pending_.push_back(page.page_id);
  if (wal.pending->size() >= wal.stream_bytes) return stream_out();
  return {};
}

// Nothing of a batch counts before its Commit record: replay takes only the
// batches whose last record is a Commit, so the part written early is inert
// until then, and a rollback's Abort follows it as it would in memory.
Status Transaction::stream_out() {
  Wal& wal = *db_->wal_;
  const std::shared_ptr<const Bytes> written = wal.pending;
  ML_ASSIGN_OR_RETURN(uint64_t at, write_out(wal, /*durable=*/false));
  for (uint64_t page_id : in_pending_) {
    ImageRef& ref = pages_.at(page_id);
    if (ref.buffer != written) continue;  // already converted, or a later image
    ref.buffer = nullptr;
    ref.offset += at;
  }
  in_pending_.clear();
  return {};
}

void Transaction::reserve_pages(size_t count) {
  if (db_ == nullptr) return;
  Wal& wal = *db_->wal_;
  Bytes& pending = *wal.pending;
  // Each page write, then the Commit (or Abort) record.
  constexpr size_t kPageRecord = WAL_HEADER_SIZE + WAL_PAGE_PAYLOAD_SIZE;
  const size_t pages = std::min(count, wal.stream_bytes / kPageRecord + 1);
  pending.reserve(pending.size() + pages * kPageRecord + WAL_HEADER_SIZE);
}

Status Transaction::commit_once() {
  if (db_ == nullptr || !contains(db_->wal_->active_txs, tx_id_)) return EngineError::wal_unknown_tx(tx_id_);
  Wal& wal = *db_->wal_;
  append_wal_record(*wal.pending, tx_id_, WalOp::Commit);
  ML_TRY(write_out(wal, /*durable=*/true));
  forget(wal.active_txs, tx_id_);
  active_ = false;
  // Those in memory kept without their zero fill (the written buffer goes with
  // the last reference to it); those written out early stay in the log file.
  for (const auto& [page_id, ref] : pages_) {
    CommittedImage& committed = wal.committed_images[page_id];
    if (ref.buffer == nullptr) {
      committed = CommittedImage{{}, ref.offset};
    } else {
      committed = CommittedImage{without_zero_fill(ByteView(ref.buffer->data() + ref.offset, PAGE_SIZE)), 0};
    }
  }
  pages_.clear();
  in_pending_.clear();
  return {};
}

Status Transaction::commit() {
  Status st = commit_once();
  if (!st.ok()) rollback();
  return st;
}

void Transaction::rollback() {
  bool was_active = active_;
  active_ = false;
  if (!was_active || db_ == nullptr) {
    pages_.clear();
    in_pending_.clear();
    return;
  }
  Wal& wal = *db_->wal_;
  if (contains(wal.active_txs, tx_id_)) {
    append_wal_record(*wal.pending, tx_id_, WalOp::Abort);
    // A batch without page images changes nothing on replay; losing it in a
    // crash is harmless, so it is not worth a flush.
    (void)write_out(wal, /*durable=*/!pages_.empty());
    forget(wal.active_txs, tx_id_);
  }
  pages_.clear();
  in_pending_.clear();
}

// --- Database members that belong to the log --------------------------------

EResult<Transaction> Database::begin() {
  ML_ASSIGN_OR_RETURN(uint64_t log_len, wal_->file->length());
  // Only while no other transaction is active: a checkpoint empties the log
  // state, so it would forget the open transaction (whose commit would then
  // fail with "WAL operation on unknown tx_id") and drop its queued records.
  // The log then grows past the threshold until the last one ends.
  if ((log_len > AUTO_CHECKPOINT_BYTES || checkpoint_failed_) && wal_->active_txs.empty()) ML_TRY(checkpoint());
  uint64_t id = wal_->next_tx_id++;
  append_wal_record(*wal_->pending, id, WalOp::Begin);
  wal_->active_txs.push_back(id);
  return Transaction(*this, id);
}

Status Database::checkpoint() {
  Status st = checkpoint_from_memory(*wal_, *page_file_);
  checkpoint_failed_ = !st.ok();
  return st;
}

}  // namespace ml
