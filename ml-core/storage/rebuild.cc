// Rebuilding the search index and the catalog from the stored records, at
// every opening and after an import. Opening a record (its key, the
// decryption, the decoding) and tokenizing it cost far more than reading its
// page, so the records are shared out among threads: runs of pages are handed
// out in ascending order, each read with one call by the thread that takes it
// (one at a time, as a File wants), then opened and tokenized on that thread.
// The runs' results are taken in in the order of their pages, and every error
// the one-thread visit would meet first is the one returned: the index and the
// catalog come out exactly as the one-thread rebuild leaves them.
//
// The records opened are kept as the database's decoded records (see
// DecodedRecords) once the rebuild has succeeded, so that the listing that
// follows an unlock reads and opens no page a second time.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "storage/page.h"

namespace ml {
namespace {

// More threads than this gain nothing: the merge, on one thread, then weighs more.
constexpr unsigned kMaxRebuildThreads = 8;

}  // namespace

Status Database::rebuild_index() { return rebuild_index(env_.cpu_count()); }

Status Database::rebuild_index(unsigned threads) {
  threads = std::clamp(threads, 1u, kMaxRebuildThreads);
  Status status;
  Catalog catalog;
  DecodedRecords opened;  // wiped on the way out unless the database takes them
  DecodedRecords* keep = keep_rebuilt_records_ ? &opened : nullptr;
  if (threads == 1) {
    SearchIndex::Rebuild pass(index_, master_key_);
    status = for_each_opened_record([&](Record&& r) {
      if (!r.deleted) {
        pass.add(r.id, r.payload);
        catalog.stored(r);
      }
      if (keep != nullptr) keep->keep(std::move(r));
    });
    if (status.ok()) pass.finish();
  } else {
    status = rebuild_in_parallel(threads, catalog, keep);
  }
  if (!status.ok()) {
    index_.clear();
    return status;
  }
  catalog_ = std::move(catalog);
  // Every record that opens is among them, so they replace what was kept
  // (which is wiped with `opened`). A database this small is served by one
  // read of the file, as its listings are.
  if (keep != nullptr && opened.size() >= keep_decoded_from_) decoded_.swap(opened);
  return status;
}

// The pages visited are those for_each_live_record visits, in the same order;
// a run is the pages one of its reads ahead would cover (at most
// ScanBuffer::kMaxPages, never into a hole), with the cached pages among them.
Status Database::rebuild_in_parallel(unsigned threads, Catalog& catalog, DecodedRecords* opened) {
  struct Item {
    uint64_t id;
    const Bytes* cached;  // the sealed record when it is in the cache, else null
    size_t offset;        // else where its page lies in Run::pages
  };
  struct Run {
    std::vector<Item> items;
    Bytes pages;                        // the pages read from the file for this run
    std::optional<EngineError> failed;  // the step after the items failed (a read)
  };
  struct Done {
    std::vector<Catalog::Entry> entries;
    SearchIndex::Rebuild::Part part;
    std::vector<Record> records;        // every record opened, when they are kept
    std::optional<EngineError> error;  // the first one met; nothing after it counts
    std::atomic<bool> ready{false};    // set once the rest is written, by the thread that wrote it
  };

  ML_ASSIGN_OR_RETURN(const uint64_t pages, page_count());
  const uint64_t end_page = meta_.next_record_id + 1;  // page of the first id not handed out
  std::vector<uint64_t> cached;
  for (const auto& [page_id, sealed] : page_cache_) {
    if (page_id >= 2 && page_id < end_page) cached.push_back(page_id);
  }
  std::sort(cached.begin(), cached.end());

  // Guarded by `mutex`: the scan, and the list of results (a deque: taking a
  // new slot leaves the others where they are).
  std::mutex mutex;
  DataSlots data(*page_file_, pages);
  auto next_cached = cached.begin();
  uint64_t page = 2;
  bool scanned = false;
  std::deque<Done> results;
  std::atomic<bool> failed{false};  // a run failed: later runs would not count

  // Fills `run` with the next run and returns its result's slot, or null at the end.
  auto take_run = [&](Run& run) -> Done* {
    std::lock_guard lock(mutex);
    if (scanned || failed.load(std::memory_order_relaxed)) return nullptr;
    run.items.clear();
    run.failed.reset();
    uint64_t first = 0, count = 0;  // the pages read into run.pages
    while (run.items.size() < ScanBuffer::kMaxPages) {
      if (page >= end_page) {
        scanned = true;
        break;
      }
      EResult<std::optional<uint64_t>> in_file = data.next(page);
      if (!in_file.ok()) {
        run.failed = std::move(in_file).error();
        scanned = true;
        break;
      }
      while (next_cached != cached.end() && *next_cached < page) ++next_cached;
      const uint64_t from_cache = next_cached != cached.end() ? *next_cached : end_page;
      page = std::min(in_file->value_or(end_page), from_cache);
      if (page >= end_page) {
        scanned = true;
        break;
      }
      const uint64_t id = page - 1;
      if (auto hit = page_cache_.find(page); hit != page_cache_.end()) {
        run.items.push_back({id, &hit->second, 0});
        ++page;
        continue;
      }
      if (page >= pages) {  // past the file's end: no record
        ++page;
        continue;
      }
      if (count > 0) {
        if (page >= first + count) break;  // the next run starts here
        run.items.push_back({id, nullptr, size_t(page - first) * PAGE_SIZE});
        ++page;
        continue;
      }
      // Read ahead no further than the data around this page.
      const uint64_t last_id = std::max(std::min(data.stretch_end(), end_page), page + 1) - 2;
      const uint64_t last_page = std::min(std::max(last_id, id) + 1, pages - 1);
      first = page;
      count = std::min<uint64_t>(ScanBuffer::kMaxPages, last_page - page + 1);
      run.pages.resize(count * PAGE_SIZE);
      if (IoStatus read = read_exact_at(*page_file_, first * PAGE_SIZE, run.pages.data(), run.pages.size());
          !read.ok()) {
        run.failed = EngineError(std::move(read).error());
        scanned = true;
        break;
      }
      run.items.push_back({id, nullptr, 0});
      ++page;
    }
    if (run.items.empty() && !run.failed) return nullptr;
    return &results.emplace_back();
  };

  SearchIndex::Rebuild pass(index_, master_key_);
  std::vector<SearchIndex::Rebuild::WordsPtr> words;
  for (unsigned t = 0; t < threads; ++t) words.push_back(pass.words());

  // Takes in the finished runs that follow those taken in so far, in order;
  // only this thread calls it. The first error met ends the rebuild.
  size_t merged = 0;
  std::optional<EngineError> error;
  auto merge_ready = [&] {
    while (!error) {
      Done* done = nullptr;
      {
        std::lock_guard lock(mutex);
        if (merged < results.size()) done = &results[merged];
      }
      if (done == nullptr || !done->ready.load(std::memory_order_acquire)) return;
      for (const Catalog::Entry& entry : done->entries) catalog.stored(entry);
      pass.merge(std::move(done->part));
      done->entries = {};
      if (opened != nullptr) {
        for (Record& r : done->records) opened->keep(std::move(r));
        done->records = {};
      }
      if (done->error) error = std::move(done->error);
      ++merged;
    }
  };

  // The threads open and tokenize the records of one run after another; this
  // one also takes in what is finished between its own runs, so that little
  // of the merge is left once the last run is done.
  auto work = [&](SearchIndex::Rebuild::Words& mine, bool merging) {
    Run run;
    while (Done* done = take_run(run)) {
      for (const Item& item : run.items) {
        EResult<Record> record =
            item.cached != nullptr ? open_record(item.id, *item.cached)
                                   : open_page_image(item.id, ByteView(run.pages).subspan(item.offset, PAGE_SIZE));
        if (!record.ok()) {
          if (record.error().is(ErrorKind::RecordNotFound)) continue;
          done->error = std::move(record).error();
          break;
        }
        if (!record->deleted) {
          SearchIndex::Rebuild::add(mine, done->part, record->id, record->payload);
          done->entries.push_back(Catalog::entry_of(*record));
        }
        if (opened != nullptr) done->records.push_back(std::move(record).value());
      }
      SearchIndex::Rebuild::seal(mine, done->part);
      if (!done->error && run.failed) done->error = std::move(run.failed);
      if (done->error) failed.store(true, std::memory_order_relaxed);
      done->ready.store(true, std::memory_order_release);
      if (merging) merge_ready();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([&, t] { work(*words[t], false); });
    work(*words[0], true);
  }  // the helpers are joined here
  merge_ready();
  if (error) return std::move(*error);
  pass.finish();
  return {};
}

}  // namespace ml
