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
//
// An opening of a large database only reads and opens the records (every
// error the rebuild could meet is met there) and makes the catalog; the
// tokenizing, about two thirds of the work, goes on in the background from the
// records opened, while the window draws its first list. The index comes out
// the same: the same records, merged in the same order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "storage/database.h"
#include "storage/page.h"

namespace ml {
namespace {

// More threads than this gain nothing: the merge, on one thread, then weighs more.
constexpr unsigned kMaxRebuildThreads = 8;

// The background build hands out the records in runs of this many: small
// enough that a command awaiting the index waits little for the runs under way
// on threads that run only where the CPU is free, large enough that a run's
// words are mostly met before.
constexpr size_t kIndexRun = 64;

// Up to this many records, the memory the background build frees (about
// 2.5 KiB a record) stays with the heap: the first list and its carrying,
// which follow at once, reuse it rather than fault fresh pages in (measured in
// the window at 10,000 notes: that list's command takes 15-30 ms instead of
// 60-85 ms after the memory was given back). Beyond it the memory kept would
// reach hundreds of MiB for a gain the larger answers make small.
constexpr size_t kKeepScratchUpTo = 30'000;

}  // namespace

// What the background build works from and on. The records are those the
// database keeps decoded, or, when it keeps none, `owned`; a commit awaits the
// build before it drops any of them.
//
// The runs of records are taken in ascending order by the build's helpers,
// which run only where the CPU is free (the commands that follow an opening
// keep every core), and by a thread that awaits the index: it lends a hand
// rather than wait for threads that other work on the machine may hold back.
// The build's own thread, below normal priority but never idle (an awaiting
// thread waits for it), merges the runs in the order of their records, as the
// rebuild merges its own, and finishes the index.
struct Database::IndexBuild {
  IndexBuild(SearchIndex& index, const SecretKey& master) { pass.emplace(index, master); }

  std::vector<const Record*> live;  // the live records, ascending by id
  DecodedRecords owned;             // the records when the database keeps none
  // Dropped, with its scratch and the index key, once the index is built.
  std::optional<SearchIndex::Rebuild> pass;
  // A run's Part is written by the thread that took it, and read once the
  // count of runs done (under `mutex`) says it is done.
  struct Run {
    SearchIndex::Rebuild::Part part;
  };
  std::vector<Run> runs;        // sized before any thread starts
  std::atomic<size_t> next{0};  // the next run to take
  // Guarded by `mutex`: the threads' Words (kept until their Parts are
  // merged), the count of runs done, and whether the build is over.
  std::mutex mutex;
  std::condition_variable run_done;
  std::vector<SearchIndex::Rebuild::WordsPtr> words;
  size_t done = 0;
  bool over = false;
  std::atomic<bool> give_up{false};
  std::jthread thread;  // declared last: joined before the rest goes

  // A Words for one more thread, or null once the build is over.
  SearchIndex::Rebuild::Words* new_words() {
    std::lock_guard lock(mutex);
    if (over) return nullptr;
    return words.emplace_back(pass->words()).get();
  }

  // Takes runs until none is left (or the build is given up).
  // `mine` is used only for a run taken: once every run is taken, it may be
  // gone (the build's end drops the Words).
  void work(SearchIndex::Rebuild::Words* mine) {
    while (!give_up.load(std::memory_order_relaxed)) {
      const size_t r = next.fetch_add(1, std::memory_order_relaxed);
      if (r >= runs.size()) break;
      Run& run = runs[r];
      const size_t end = std::min(live.size(), (r + 1) * kIndexRun);
      for (size_t k = r * kIndexRun; k < end; ++k) {
        SearchIndex::Rebuild::add(*mine, run.part, live[k]->id, live[k]->payload);
      }
      SearchIndex::Rebuild::seal(*mine, run.part);
      {
        std::lock_guard lock(mutex);
        ++done;
      }
      run_done.notify_all();
    }
  }

  // Waits for every run to be done, then merges them in order: true, or
  // false when the build is given up first. Merging as the runs come would
  // wake this thread, which is not idle, again and again in the middle of the
  // commands that follow an opening; the runs are done only once those leave
  // the cores free.
  bool merge_when_done() {
    {
      std::unique_lock lock(mutex);
      run_done.wait(lock, [&] { return give_up.load(std::memory_order_relaxed) || done == runs.size(); });
      if (give_up.load(std::memory_order_relaxed)) return false;
    }
    for (Run& run : runs) pass->merge(std::move(run.part));
    return true;
  }

  // The build's own thread: the runs are made by `threads` helpers (behind the
  // opening) or by this thread and threads - 1 helpers; this thread merges
  // them and builds the index.
  void build(unsigned threads, bool behind) {
    if (behind) lower_this_thread_priority(Background::Lower);
    std::vector<std::jthread> helpers;
    for (unsigned t = behind ? 0 : 1; t < threads; ++t) {
      SearchIndex::Rebuild::Words* words = new_words();
      try {
        helpers.emplace_back([this, words, behind] {
          if (behind) lower_this_thread_priority(Background::Idle);
          work(words);
        });
      } catch (const std::system_error&) {
        break;  // the threads there are do the runs
      }
    }
    if (!behind || helpers.empty()) work(new_words());
    const bool merged = merge_when_done();
    helpers.clear();  // joined: they stop once no run is left, or at the next run when given up
    if (!merged || give_up.load(std::memory_order_relaxed)) {
      pass->abandon();
    } else {
      pass->finish();
    }
    {
      std::lock_guard lock(mutex);
      over = true;
      words.clear();  // wipes the words met
      pass.reset();   // nothing asks it for Words any more
    }
    // `runs` and `live` stay until the thread is joined: a thread that
    // awaits the index may still be looking for a run.
    owned.clear();
    if (live.size() > kKeepScratchUpTo) return_free_memory();
  }
};

void Database::IndexBuildDeleter::operator()(IndexBuild* build) const {
  if (build == nullptr) return;
  {
    std::lock_guard lock(build->mutex);
    build->give_up.store(true, std::memory_order_relaxed);
  }
  build->run_done.notify_all();
  delete build;  // joins its thread
}

void Database::await_index_build() const {
  if (index_build_ == nullptr) return;
  IndexBuild& build = *index_build_;
  if (SearchIndex::Rebuild::Words* mine = build.new_words()) build.work(mine);
  if (build.thread.joinable()) build.thread.join();
  index_build_.reset();
}

void Database::await_index() const {
  await_index_build();
  for (IndexChange& change : index_behind_) {
    index_.unindex_record(change.id);
    if (change.content) index_.index_record(master_key_, change.id, change.content->bytes());
  }
  index_behind_.clear();  // wipes the contents
}

void Database::index_later(uint64_t id, std::optional<ByteView> content) {
  std::optional<SecretBytes> copy;
  if (content) copy.emplace(Bytes(content->begin(), content->end()));
  index_behind_.push_back(IndexChange{id, std::move(copy)});
  if (index_behind_.size() >= INDEX_BEHIND_UP_TO) await_index();
}

Status Database::rebuild_index() { return rebuild_index(env_.cpu_count()); }

Status Database::rebuild_index(unsigned threads) {
  // Made from the records themselves: what was queued for the index is in them.
  await_index_build();
  index_behind_.clear();
  threads = std::clamp(threads, 1u, kMaxRebuildThreads);
  Status status;
  Catalog catalog;
  PartMap parts;
  DecodedRecords opened;  // wiped on the way out unless the database takes them
  DecodedRecords* keep = keep_rebuilt_records_ ? &opened : nullptr;
  {
    SearchIndex::Rebuild pass(index_, master_key_);
    if (threads == 1) {
      status = for_each_opened_record([&](Record&& r, const LongHead* head) {
        if (head != nullptr) parts.stored(r.id, *head);
        if (!r.deleted) {
          pass.add(r.id, r.payload);
          catalog.stored(r);
        }
        if (keep != nullptr) keep->keep(std::move(r));
      });
    } else {
      status = rebuild_in_parallel(threads, catalog, parts, keep, &pass, nullptr);
    }
    if (status.ok()) {
      pass.finish();
    } else {
      pass.abandon();
    }
  }
  if (!status.ok()) {
    index_.clear();
    return status;
  }
  catalog_ = std::move(catalog);
  parts_ = std::move(parts);
  // Every record that opens is among them, so they replace what was kept
  // (which is wiped with `opened`). A database this small is served by one
  // read of the file, as its listings are.
  if (keep != nullptr && opened.size() >= keep_decoded_from_) decoded_.swap(opened);
  return status;
}

Status Database::rebuild_at_opening(size_t background_from) {
  const unsigned threads = std::clamp(env_.cpu_count(), 1u, kMaxRebuildThreads);
  const uint64_t ids = meta_.next_record_id > 0 ? meta_.next_record_id - 1 : 0;
  if (threads == 1 || ids < background_from) {
    ML_TRY(rebuild_index(threads));
    // The rebuild's scratch memory (the words met, the runs of pages, the
    // flat term lists) is freed by now; the heap would keep it for good.
    return_free_memory();
    return {};
  }
  Catalog catalog;
  PartMap parts;
  DecodedRecords opened;
  std::vector<const Record*> live;
  index_.clear();
  ML_TRY(rebuild_in_parallel(threads, catalog, parts, &opened, nullptr, &live));
  catalog_ = std::move(catalog);
  parts_ = std::move(parts);

  std::unique_ptr<IndexBuild, IndexBuildDeleter> build(new IndexBuild(index_, master_key_));
  build->live = std::move(live);
  build->runs = std::vector<IndexBuild::Run>((build->live.size() + kIndexRun - 1) / kIndexRun);
  // Node-based: the records stay where they are when the map is swapped or
  // grows, so `live` still points at them.
  if (keep_rebuilt_records_ && opened.size() >= keep_decoded_from_) {
    decoded_.swap(opened);
  } else {
    build->owned.swap(opened);
  }
  IndexBuild& job = *build;
  try {
    job.thread = std::jthread([&job, threads] { job.build(threads, true); });
  } catch (const std::system_error&) {
    job.build(threads, false);  // no thread to be had: built here, before the opening returns
  }
  index_build_ = std::move(build);
  return {};
}

// The pages visited are those for_each_live_record visits, in the same order;
// a run is the pages one of its reads ahead would cover (at most
// ScanBuffer::kMaxPages, never into a hole), with the cached pages among them.
Status Database::rebuild_in_parallel(unsigned threads, Catalog& catalog, PartMap& parts, DecodedRecords* opened,
                                     SearchIndex::Rebuild* pass, std::vector<const Record*>* live) {
  struct Item {
    uint64_t id;
    const CachedPage* cached;  // what the cache holds for its page, else null
    size_t offset;        // else where its page lies in Run::pages
  };
  struct Run {
    std::vector<Item> items;
    Bytes pages;                        // the pages read from the file for this run
    std::optional<EngineError> failed;  // the step after the items failed (a read)
  };
  struct Done {
    std::vector<Catalog::Entry> entries;
    std::vector<std::pair<uint64_t, LongHead>> heads;  // of the long records opened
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

  std::vector<SearchIndex::Rebuild::WordsPtr> words;
  if (pass != nullptr) {
    for (unsigned t = 0; t < threads; ++t) words.push_back(pass->words());
  }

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
      for (const auto& [id, head] : done->heads) parts.stored(id, head);
      done->heads = {};
      if (pass != nullptr) pass->merge(std::move(done->part));
      done->entries = {};
      if (opened != nullptr) {
        for (Record& r : done->records) {
          const Record& kept = opened->keep(std::move(r));
          if (live != nullptr && !kept.deleted) live->push_back(&kept);
        }
        done->records = {};
      }
      if (done->error) error = std::move(done->error);
      ++merged;
    }
  };

  // The threads open and tokenize the records of one run after another; this
  // one also takes in what is finished between its own runs, so that little
  // of the merge is left once the last run is done.
  // A long record's other pages are read one at a time, as the runs are.
  const ReadPageBody read_other = [&](uint64_t page) {
    std::lock_guard lock(mutex);
    return read_body(page);
  };
  auto work = [&](SearchIndex::Rebuild::Words* mine, bool merging) {
    Run run;
    while (Done* done = take_run(run)) {
      for (const Item& item : run.items) {
        std::optional<LongHead> head;
        EResult<Record> record =
            item.cached != nullptr
                ? open_cached(item.id, *item.cached, &head, &read_other)
                : open_page_image(item.id, ByteView(run.pages).subspan(item.offset, PAGE_SIZE), &head, &read_other);
        if (head) done->heads.emplace_back(item.id, std::move(*head));
        if (!record.ok()) {
          if (record.error().is(ErrorKind::RecordNotFound)) continue;
          done->error = std::move(record).error();
          break;
        }
        if (!record->deleted) {
          if (mine != nullptr) SearchIndex::Rebuild::add(*mine, done->part, record->id, record->payload);
          done->entries.push_back(Catalog::entry_of(*record));
        }
        if (opened != nullptr) done->records.push_back(std::move(record).value());
      }
      if (mine != nullptr) SearchIndex::Rebuild::seal(*mine, done->part);
      if (!done->error && run.failed) done->error = std::move(run.failed);
      if (done->error) failed.store(true, std::memory_order_relaxed);
      done->ready.store(true, std::memory_order_release);
      if (merging) merge_ready();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      SearchIndex::Rebuild::Words* mine = words.empty() ? nullptr : words[t].get();
      helpers.emplace_back([&work, mine] { work(mine, false); });
    }
    work(words.empty() ? nullptr : words[0].get(), true);
  }  // the helpers are joined here
  merge_ready();
  if (error) return std::move(*error);
  return {};
}

}  // namespace ml
