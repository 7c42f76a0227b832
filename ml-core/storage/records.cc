// The record store: every record sealed under its own key in page id + 1, the
// id counter, the cache of freshly committed records, and the listings.
#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "storage/database.h"
#include "storage/page.h"
#include "storage/record_seal.h"
#include "storage/wal.h"

namespace ml {
namespace {

bool is_not_found(const EngineError& e) { return e.is(ErrorKind::RecordNotFound); }

}  // namespace

EResult<Bytes> Database::seal_record(const Record& record) { return ml::seal_record(*keys_, record, env_); }

EResult<Record> Database::open_record(uint64_t id, ByteView sealed) { return ml::open_record(*keys_, id, sealed); }

// Reads the record stored in the page of record `id`, or RecordNotFound when
// the slot holds none: past the end of the file, all zeros (an id handed out
// whose page was never written), an empty body, or a long record's other page.
EResult<Record> Database::read_stored_record(uint64_t id, std::optional<uint64_t> pages, std::optional<LongHead>* head) {
  const uint64_t page_id = id + 1;
  if (auto cached = page_cache_.find(page_id); cached != page_cache_.end()) {
    return open_cached(id, cached->second, head);
  }

  if (!pages) {
    ML_ASSIGN_OR_RETURN(pages, page_count());
  }
  if (page_id >= *pages) return EngineError::record_not_found(id);

  // Straight from the page file: every committed record is either in the cache
  // or already checkpointed there. Going through a transaction would read the
  // same slot but append a Begin and an Abort record to the log per read, so
  // reads alone would grow the log and, past the auto-checkpoint size, flush it.
  uint8_t image[PAGE_SIZE];
  ML_TRY(read_exact_at(*page_file_, page_id * PAGE_SIZE, image, PAGE_SIZE));
  return open_page_image(id, ByteView(image, PAGE_SIZE), head);
}

EResult<PageBody> Database::read_body(uint64_t page) {
  if (auto cached = page_cache_.find(page); cached != page_cache_.end()) {
    const CachedPage& c = cached->second;
    PageBody body{c.kind, c.flags, c.bytes};
    body.body.resize(std::max(body.body.size(), BODY_SIZE), 0);
    return body;
  }
  if (page >= PAGE_ID_LIMIT) return EngineError::serialization("page " + std::to_string(page) + " is out of range");
  uint8_t image[PAGE_SIZE];
  ML_TRY(read_exact_at(*page_file_, page * PAGE_SIZE, image, PAGE_SIZE));
  ML_ASSIGN_OR_RETURN(ByteView body, verify_page(ByteView(image, PAGE_SIZE)));
  return PageBody{PageKind(image[6]), image[7], Bytes(body.begin(), body.end())};
}

EResult<Record> Database::read_through(ScanBuffer& buffer, uint64_t id, uint64_t last_id, uint64_t pages,
                                       std::optional<LongHead>* head) {
  const uint64_t page_id = id + 1;
  if (page_cache_.contains(page_id) || page_id >= pages) return read_stored_record(id, pages, head);
  if (page_id < buffer.first || page_id >= buffer.first + buffer.count) {
    const uint64_t last_page = std::min(std::max(last_id, id) + 1, pages - 1);
    buffer.first = page_id;
    buffer.count = std::min<uint64_t>(ScanBuffer::kMaxPages, last_page - page_id + 1);
    buffer.bytes.resize(buffer.count * PAGE_SIZE);
    ML_TRY(read_exact_at(*page_file_, page_id * PAGE_SIZE, buffer.bytes.data(), buffer.bytes.size()));
  }
  return open_page_image(id, ByteView(buffer.bytes).subspan((page_id - buffer.first) * PAGE_SIZE, PAGE_SIZE),
                         head);
}

EResult<const Record*> Database::read_kept(ScanBuffer& buffer, uint64_t id, uint64_t last_id, uint64_t pages) {
  if (const Record* kept = decoded_.find(id)) return kept;
  ML_ASSIGN_OR_RETURN(Record record, read_through(buffer, id, last_id, pages));
  return &decoded_.keep(std::move(record));
}

EResult<const Record*> Database::read_for_listing(size_t count, ScanBuffer& buffer, Record& scratch, uint64_t id,
                                                   uint64_t last_id, uint64_t pages) {
  if (count >= keep_decoded_from_) return read_kept(buffer, id, last_id, pages);
  // A short read keeps nothing, but takes what a longer one (or the unlock) kept.
  if (const Record* kept = decoded_.find(id)) return kept;
  ML_ASSIGN_OR_RETURN(scratch, read_through(buffer, id, last_id, pages));
  return &scratch;
}

EResult<Record> Database::open_page_image(uint64_t id, ByteView image, std::optional<LongHead>* head, const ReadPageBody* read) {
  EResult<ByteView> body = verify_page(image);
  if (!body.ok()) {
    if (body.error().is(ErrorKind::InvalidMagic) && nonzero_end(image) == 0) return EngineError::record_not_found(id);
    return std::move(body).error();
  }
  const auto kind = PageKind(image[6]);
  const uint8_t flags = image[7];
  if (kind == PageKind::Overflow) return EngineError::record_not_found(id);
  if (kind == PageKind::Data && flags == PAGE_FLAG_LONG_HEAD) return open_long(id, *body, head, read);
  return open_record_body(*keys_, id, *body);
}

EResult<Record> Database::open_cached(uint64_t id, const CachedPage& cached, std::optional<LongHead>* head,
                                      const ReadPageBody* read) {
  if (cached.kind == PageKind::Overflow) return EngineError::record_not_found(id);
  if (cached.flags == PAGE_FLAG_LONG_HEAD) return open_long(id, cached.bytes, head, read);
  return open_record(id, cached.bytes);
}

EResult<Record> Database::open_long(uint64_t id, ByteView body, std::optional<LongHead>* head_out, const ReadPageBody* read) {
  ReadPageBody own;
  if (read == nullptr) {
    own = [this](uint64_t page) { return read_body(page); };
    read = &own;
  }
  ML_ASSIGN_OR_RETURN(LongHead head, open_head(*keys_, id, body, *read));
  ML_ASSIGN_OR_RETURN(Record record, assemble_long_record(*part_keys_, head, *read));
  if (head_out != nullptr) *head_out = std::move(head);
  return record;
}

EResult<Record> Database::get(uint64_t id) {
  if (id == 0 || id >= meta_.next_record_id) return EngineError::record_not_found(id);
  ML_ASSIGN_OR_RETURN(Record record, read_stored_record(id));
  if (record.deleted) return EngineError::record_not_found(id);
  return record;
}

EResult<Database::Staged> Database::stage(Record record, const TakeId& take_id, const AvoidPages* avoid) {
  if (record.payload.size() > MAX_PAYLOAD_LEN) {
    return EngineError::record_too_large(record.payload.size(), MAX_PAYLOAD_LEN);
  }
  // The sealed form: the encoding (45 + n + m bytes) and the seal's overhead.
  const size_t sealed_size = 45 + record.collection.size() + record.payload.size() + SEAL_OVERHEAD;
  if (sealed_size <= BODY_SIZE) {
    ML_ASSIGN_OR_RETURN(Bytes sealed, seal_record(record));
    return Staged{std::move(record), std::move(sealed), {}, std::nullopt};
  }
  // A history record in the form this engine writes keeps its content in
  // parts, shared with the note whose content it is.
  if (record.collection == VERSIONS_COLLECTION) {
    if (EResult<HistoryEntry> entry = decode_history_entry(record.payload);
        entry.ok() && encode_history_entry(*entry) == as_chars(record.payload)) {
      SecretBytes content(std::move(entry->payload));
      return stage_long(std::move(record), HEAD_LAYOUT_HISTORY, &*entry, content.bytes(), take_id, avoid);
    }
  }
  const Bytes payload = std::move(record.payload);
  record.payload.clear();
  EResult<Staged> staged = stage_long(std::move(record), HEAD_LAYOUT_RECORD, nullptr, payload, take_id, avoid);
  if (staged.ok()) staged->record.payload = std::move(payload);
  return staged;
}

EResult<Database::Staged> Database::stage_long(Record record, uint8_t layout, const HistoryEntry* entry,
                                               ByteView content, const TakeId& take_id, const AvoidPages* avoid) {
  Staged staged;
  LongHead head;
  head.layout = layout;
  head.fields = record;
  head.fields.payload.clear();
  if (entry != nullptr) {
    head.entry.record_id = entry->record_id;
    head.entry.version = entry->version;
    head.entry.created_at = entry->created_at;
    head.entry.original_collection = entry->original_collection;
  }
  head.content_length = content.size();
  std::vector<Page> parts;
  std::unordered_map<PartId, uint64_t, PartIdHash> fresh;  // parts written by this record -> their pages
  size_t start = 0;
  for (size_t end : part_ends(content)) {
    const ByteView bytes = content.subspan(start, end - start);
    start = end;
    PartRef ref{0, uint16_t(bytes.size()), part_keys_->id_of(bytes)};
    std::optional<uint64_t> page = parts_.find(ref.id);
    if (page && avoid != nullptr && avoid->contains(*page)) page.reset();
    if (!page) {
      if (auto it = fresh.find(ref.id); it != fresh.end()) page = it->second;
    }
    if (!page) {
      ML_ASSIGN_OR_RETURN(const uint64_t part_record, take_id());
      page = part_record + 1;
      ML_ASSIGN_OR_RETURN(Bytes body, seal_part(*part_keys_, *page, ref.id, bytes, env_));
      parts.push_back(Page{std::move(body), *page, 0, PAGE_FORMAT_VERSION, 0, PageKind::Overflow});
      fresh.emplace(ref.id, *page);
    }
    ref.page = *page;
    head.parts.push_back(ref);
  }
  SecretBytes plain(encode_head(head));
  const size_t continuations = continuations_needed(plain.bytes().size());
  for (size_t i = 0; i < continuations; ++i) {
    ML_ASSIGN_OR_RETURN(const uint64_t continuation_record, take_id());
    head.continuation_pages.push_back(continuation_record + 1);
  }
  ML_ASSIGN_OR_RETURN(std::vector<Bytes> segments,
                      seal_head(*keys_, record.id, plain.bytes(), head.continuation_pages, env_));
  staged.pages.reserve(segments.size() + parts.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool first = i == 0;
    staged.pages.push_back(Page{std::move(segments[i]), first ? record.id + 1 : head.continuation_pages[i - 1], 0,
                                PAGE_FORMAT_VERSION, PAGE_FLAG_LONG_HEAD,
                                first ? PageKind::Data : PageKind::Overflow});
  }
  std::move(parts.begin(), parts.end(), std::back_inserter(staged.pages));
  // What the record reads as (the catalog and the index take it from here).
  if (layout == HEAD_LAYOUT_HISTORY && record.payload.empty()) record.payload = long_record_payload(head, content);
  staged.record = std::move(record);
  staged.head = std::move(head);
  return staged;
}

Status Database::commit_staged(std::vector<Staged>& staged, const DbMeta* meta) {
  // A change drops kept records and then updates the index: neither while the
  // index is still being built from them.
  await_index_build();
  // A long record takes ids (so the counter is written) and moves the
  // database to the format that has them, in the same transaction.
  size_t page_writes = 0;
  bool any_long = false;
  for (const Staged& s : staged) {
    any_long = any_long || s.head.has_value();
    page_writes += s.head ? s.pages.size() : 1;
  }
  DbMeta written = meta != nullptr ? *meta : meta_;
  if (any_long) {
    written.format_version = std::max(written.format_version, LONG_RECORDS_FORMAT_VERSION);
    meta = &written;
  }
  {
    ML_ASSIGN_OR_RETURN(Transaction tx, begin());
    tx.reserve_pages(page_writes + (meta != nullptr ? 1 : 0));
    for (const Staged& s : staged) {
      if (!s.head) {
        ML_ASSIGN_OR_RETURN(Page page, new_data_page(s.record.id, s.sealed));
        ML_TRY(tx.write_page(std::move(page)));
        continue;
      }
      for (const Page& page : s.pages) ML_TRY(tx.write_page(page));
    }
    if (meta != nullptr) ML_TRY(tx.write_page(encode_meta(*meta)));
    Status committed = tx.commit();
    ++changes_;
    ML_TRY(std::move(committed));
  }
  meta_.format_version = written.format_version;
  for (Staged& s : staged) {
    catalog_.stored(s.record);
    decoded_.forget(s.record.id);  // read again from what was sealed
    if (!s.head) {
      parts_.stored_short(s.record.id);
      page_cache_[s.record.id + 1] = CachedPage{PageKind::Data, 0, std::move(s.sealed)};
      continue;
    }
    parts_.stored(s.record.id, *s.head);
    for (Page& page : s.pages) {
      page_cache_[page.page_id] = CachedPage{page.kind, page.flags, std::move(page.body)};
    }
  }
  return {};
}

EResult<uint64_t> Database::take_record_id() {
  if (meta_.next_record_id > MAX_RECORD_ID) return EngineError::no_record_id_left(MAX_RECORD_ID);
  return meta_.next_record_id++;
}

EResult<uint64_t> Database::put(std::string_view collection, ByteView payload) {
  ML_ASSIGN_OR_RETURN(const uint64_t id, take_record_id());
  if (collection.size() > MAX_COLLECTION_LEN) {
    return EngineError::collection_name_too_long(collection.size(), MAX_COLLECTION_LEN);
  }
  if (payload.size() > MAX_PAYLOAD_LEN) return EngineError::record_too_large(payload.size(), MAX_PAYLOAD_LEN);

  const int64_t t = now_ms(env_);
  std::vector<Staged> staged;
  Record record{id, std::string(collection), 1, t, t, false, Bytes(payload.begin(), payload.end())};
  ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage(std::move(record), from_counter()));
  ML_TRY(commit_staged(staged, &meta_));
  index_later(id, payload);
  return id;
}

// The history entry (when the content changes), the meta page with the raised
// counter and the note's new page commit together: a failure or a crash never
// leaves an entry for a change that did not happen.
Status Database::update(uint64_t id, ByteView payload) {
  ML_ASSIGN_OR_RETURN(Record current, get(id));
  if (payload.size() > MAX_PAYLOAD_LEN) return EngineError::record_too_large(payload.size(), MAX_PAYLOAD_LEN);
  std::vector<Staged> staged;
  const bool changed = !std::equal(current.payload.begin(), current.payload.end(), payload.begin(), payload.end());
  if (changed) {
    const uint32_t version = catalog_.next_version(id);
    ML_ASSIGN_OR_RETURN(const uint64_t hid, take_record_id());
    ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage_history(current, hid, version, from_counter()));
  }
  Record next = std::move(current);
  next.payload.assign(payload.begin(), payload.end());
  next.updated_at = now_ms(env_);
  ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage(std::move(next), from_counter()));
  ML_TRY(commit_staged(staged, changed ? &meta_ : nullptr));
  // The history record is indexed now as a rebuild would index it, so that
  // searches answer the same before and after a reopening.
  if (changed) index_later(staged.front().record.id, staged.front().record.payload);
  index_later(id, payload);
  return {};
}

Status Database::delete_record(uint64_t id) {
  ML_ASSIGN_OR_RETURN(Record tombstone, get(id));
  tombstone.deleted = true;
  tombstone.updated_at = now_ms(env_);
  std::vector<Staged> staged;
  ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage(std::move(tombstone), from_counter()));
  ML_TRY(commit_staged(staged, nullptr));
  index_later(id, std::nullopt);
  return {};
}

Status Database::for_each_live_record(const std::function<void(Record&&)>& visit) {
  return for_each_opened_record([&](Record&& r, const LongHead*) {
    if (!r.deleted) visit(std::move(r));
  });
}

Status Database::for_each_opened_record(const std::function<void(Record&&, const LongHead*)>& visit) {
  ScanBuffer buffer;
  return scan_stored_ids([&](uint64_t id, uint64_t last_id, uint64_t pages) -> Status {
    std::optional<LongHead> head;
    EResult<Record> record = read_through(buffer, id, last_id, pages, &head);
    if (!record.ok()) {
      if (is_not_found(record.error())) return {};
      return std::move(record).error();
    }
    visit(std::move(record).value(), head ? &*head : nullptr);
    return {};
  });
}

Status Database::visit_live_records(const std::function<void(const Record&)>& visit) {
  ScanBuffer buffer;
  Record scratch;
  const size_t count = catalog_.live_count();
  return scan_stored_ids([&](uint64_t id, uint64_t last_id, uint64_t pages) -> Status {
    EResult<const Record*> record = read_for_listing(count, buffer, scratch, id, last_id, pages);
    if (!record.ok()) {
      if (is_not_found(record.error())) return {};
      return std::move(record).error();
    }
    if (!(*record)->deleted) visit(**record);
    return {};
  });
}

Status Database::scan_stored_ids(const std::function<Status(uint64_t id, uint64_t last_id, uint64_t pages)>& at) {
  // What get does for every id below the counter, visiting only the pages
  // that can hold a record: those in the page file's data (a hole, and the
  // space past the end, hold none) and those in the cache (committed, not yet
  // in the file). The cost follows the pages written, not the ids handed out.
  ML_ASSIGN_OR_RETURN(uint64_t pages, page_count());
  const uint64_t end_page = meta_.next_record_id + 1;  // page of the first id not handed out
  std::vector<uint64_t> cached;
  for (const auto& [page_id, sealed] : page_cache_) {
    if (page_id >= 2 && page_id < end_page) cached.push_back(page_id);
  }
  std::sort(cached.begin(), cached.end());
  auto next_cached = cached.begin();

  DataSlots data(*page_file_, pages);
  for (uint64_t page = 2; page < end_page; ++page) {
    ML_ASSIGN_OR_RETURN(std::optional<uint64_t> in_file, data.next(page));
    while (next_cached != cached.end() && *next_cached < page) ++next_cached;
    const uint64_t from_cache = next_cached != cached.end() ? *next_cached : end_page;
    page = std::min(in_file.value_or(end_page), from_cache);
    if (page >= end_page) break;
    const uint64_t id = page - 1;
    // Read ahead no further than the data around this page.
    const uint64_t last_id = std::max(std::min(data.stretch_end(), end_page), page + 1) - 2;
    ML_TRY(at(id, last_id, pages));
  }
  return {};
}

std::optional<std::vector<const Record*>> Database::kept_live_records() const {
  std::vector<const Record*> live;
  live.reserve(catalog_.live_count());
  bool all_live_kept = true;
  decoded_.for_each([&](const Record& r) {
    if (r.deleted) return;
    if (!catalog_.is_live(r.id)) all_live_kept = false;
    live.push_back(&r);
  });
  if (!all_live_kept || live.size() != catalog_.live_count()) return std::nullopt;
  std::sort(live.begin(), live.end(), [](const Record* a, const Record* b) { return a->id < b->id; });
  return live;
}

Status Database::visit_collection(std::string_view collection, const std::function<void(const Record&)>& visit) {
  ML_ASSIGN_OR_RETURN(uint64_t pages, page_count());
  const std::set<uint64_t>& members = catalog_.members(collection);
  ScanBuffer buffer;
  Record scratch;
  for (uint64_t id : members) {
    // The last member whose page would still share a read with this one's.
    auto beyond = members.lower_bound(id + ScanBuffer::kMaxPages);
    EResult<const Record*> record = read_for_listing(members.size(), buffer, scratch, id, *std::prev(beyond), pages);
    if (!record.ok()) {
      if (is_not_found(record.error())) continue;
      return std::move(record).error();
    }
    const Record& r = **record;
    if (r.deleted || r.collection != collection) continue;
    visit(r);
  }
  return {};
}

EResult<std::vector<Record>> Database::list_records(std::string_view collection) {
  std::vector<Record> records;
  ML_TRY(visit_collection(collection, [&](const Record& r) { records.push_back(r); }));
  return records;
}

EResult<std::vector<uint64_t>> Database::list_collection(std::string_view collection) {
  ML_ASSIGN_OR_RETURN(std::vector<Record> records, list_records(collection));
  std::vector<uint64_t> ids;
  ids.reserve(records.size());
  for (const Record& r : records) ids.push_back(r.id);
  return ids;
}

EResult<std::vector<Record>> Database::list_all() {
  std::vector<Record> records;
  ML_TRY(for_each_live_record([&](Record&& r) { records.push_back(std::move(r)); }));
  return records;
}

namespace {

bool same_content(const Record& a, const Record& b) {
  return a.collection == b.collection && a.payload == b.payload && a.deleted == b.deleted;
}

}  // namespace

// The import stores the list as given. Nothing it replaces with a different
// collection, payload or deleted flag is lost, and every note keeps every
// version it had, all in the same transaction as the import:
//   - a history record (a "_versions" record whose entry text reads) moves to
//     a fresh id as it is; its text still names its record and version, so
//     the note it belongs to still lists it;
//   - any other live record is kept as the next history entry of its id;
//   - one whose content is too long for an entry moves to a fresh id as a
//     record of its own collection, beside what the import put in its place.
// Fresh ids come after every id the import and the counter hold; all of them
// are checked against MAX_RECORD_ID before anything is written.
EResult<uint64_t> Database::import_records(std::vector<Record> records) {
  uint64_t base = meta_.next_record_id - 1;
  for (const Record& r : records) {
    if (r.id > MAX_RECORD_ID) {
      return EngineError::import_format("record id " + std::to_string(r.id) +
                                        " is beyond the largest storable id " + std::to_string(MAX_RECORD_ID));
    }
    base = std::max(base, r.id);
  }

  // Long records take ids for their other pages after every id of the list.
  const TakeId take_fresh = [&base]() -> EResult<uint64_t> {
    if (base >= MAX_RECORD_ID) return EngineError::no_record_id_left(MAX_RECORD_ID);
    return ++base;
  };
  // The pages the list writes its records into that hold another long
  // record's part or continuation now: no part there is named again, and
  // every long record that has one there is written anew (below).
  std::set<uint64_t> taken_over;
  if (parts_.head_count() > 0) {
    std::vector<uint64_t> pages;
    pages.reserve(records.size());
    for (const Record& r : records) pages.push_back(r.id + 1);
    taken_over = parts_.occupied_among(pages);
  }

  std::vector<Staged> staged;
  staged.reserve(records.size());
  std::unordered_map<uint64_t, size_t> final_state;  // id -> index of its last occurrence
  std::vector<uint64_t> order;                       // ids in order of first occurrence
  // Each record moves into its staged form: the list and the staged records
  // are never both held whole.
  for (Record& r : records) {
    const uint64_t id = r.id;
    ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage(std::move(r), take_fresh, &taken_over));
    auto [it, fresh] = final_state.insert_or_assign(id, staged.size() - 1);
    if (fresh) order.push_back(id);
  }
  const uint64_t count = records.size();
  std::vector<Record>().swap(records);
  auto commit = [&]() -> EResult<uint64_t> {
    DbMeta next_meta = meta_;
    next_meta.next_record_id = base + 1;
    ML_TRY(commit_staged(staged, &next_meta));
    meta_.next_record_id = next_meta.next_record_id;
    // The sealed records now live in the cache; the staged copies of the
    // records themselves would only add to the peak of the rebuild.
    staged = {};
    ML_TRY(rebuild_index());
    return count;
  };

  // A long record outside the list with a page the list takes over is
  // written anew, its parts there written again elsewhere.
  for (uint64_t head : parts_.heads_using(taken_over)) {
    if (final_state.contains(head)) continue;  // replaced below, or overwritten as the list says
    ML_ASSIGN_OR_RETURN(Record moved, read_stored_record(head));
    ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage(std::move(moved), take_fresh, &taken_over));
  }

  // The live records about to be replaced by something else.
  std::vector<Record> replaced;
  for (uint64_t id : order) {
    if (!catalog_.is_live(id)) continue;
    EResult<Record> current = get(id);
    if (!current.ok()) continue;  // unreadable: there is nothing left to keep
    if (!same_content(*current, staged[final_state[id]].record)) replaced.push_back(std::move(current).value());
  }
  if (replaced.empty()) return commit();

  auto is_history_record = [](const Record& r) {
    return r.collection == VERSIONS_COLLECTION && history_entry_key(r.payload).has_value();
  };
  // Version numbers count the entries that exist once the import is in: every
  // entry here (none is overwritten: a replaced one moves) and those it brings.
  std::unordered_map<uint64_t, uint32_t> next_version;
  for (const Record& r : replaced) {
    if (!is_history_record(r)) next_version[r.id] = catalog_.next_version(r.id);
  }
  for (const auto& [id, at] : final_state) {
    const Record& r = staged[at].record;
    if (r.deleted || r.collection != VERSIONS_COLLECTION || id == 0) continue;
    std::optional<HistoryKey> key = history_entry_key(r.payload);
    if (!key) continue;
    if (auto it = next_version.find(key->record_id); it != next_version.end()) {
      it->second = std::max<uint32_t>(it->second, key->version + 1);
    }
  }

  for (Record& r : replaced) {
    if (base >= MAX_RECORD_ID) return EngineError::no_record_id_left(MAX_RECORD_ID);
    const uint64_t fresh = ++base;
    if (!is_history_record(r)) {
      ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage_history(r, fresh, next_version[r.id], take_fresh, &taken_over));
      continue;
    }
    r.id = fresh;
    ML_ASSIGN_OR_RETURN(staged.emplace_back(), stage(std::move(r), take_fresh, &taken_over));
  }
  return commit();
}

}  // namespace ml
