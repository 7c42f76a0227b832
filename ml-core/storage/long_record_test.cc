// Long records: the cuts, the head's encoding, and whole databases holding
// records of many pages (every read, the disk an edit costs, tampered pages,
// an import that writes over parts).
#include "storage/long_record.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "storage/database.h"
#include "storage/database_internal.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::TempDir;

// Text in lines, as notes are: the same for the same seed.
std::string text_of(size_t size, unsigned seed) {
  // A fixed mt19937 seed gives the same text on every run. Each line is twelve words, each
  // followed by a number under 1000 and a space; resize then cuts the last line wherever `size`
  // falls.
  std::mt19937 rng(seed);
  static const char* const words[] = {"the", "note", "river", "quiet", "lantern", "seven", "paper", "morning",
                                      "stone", "window", "garden", "letter", "north", "amber", "field"};
  std::string text;
  while (text.size() < size) {
    for (int w = 0; w < 12; ++w) {
      text += words[rng() % 15];
      text += std::to_string(rng() % 1000);
      text += ' ';
    }
    text += '\n';
  }
  text.resize(size);
  return text;
}

SecretKey key_of(uint8_t seed) {
  SecretKey key;
  // Byte i is seed + 7·i, wrapping modulo 256, so different seeds give different master keys.
  for (size_t i = 0; i < SecretKey::size(); ++i) key.data()[i] = uint8_t(seed + i * 7);
  return key;
}

// Every part must fit one page body (at most MAX_PART_LEN) and all but the last must reach
// MIN_PART_LEN. After that, ten bytes are inserted to check that cuts well past the insertion fall
// in the same places, shifted by ten.
TEST(PartCutsTest, PartsFitAPageAndCutsSurviveAnInsertion) {
  const std::string text = text_of(400000, 1);
  const std::vector<size_t> ends = part_ends(as_bytes(text));
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), text.size());
  size_t start = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const size_t len = ends[k] - start;
    EXPECT_LE(len, MAX_PART_LEN);
    if (k + 1 < ends.size()) {
      EXPECT_GE(len, MIN_PART_LEN);
    }
    start = ends[k];
  }
  EXPECT_TRUE(part_ends({}).empty());
  // Ten bytes make a single part ending at 10, which is shorter than MIN_PART_LEN because only the
  // last part may be short.
  EXPECT_EQ(part_ends(as_bytes(std::string(10, 'x'))), std::vector<size_t>{10});

  // Ten bytes inserted at 100,000: every cut from some way past the insertion
  // is where it was, ten bytes on.
  std::string edited = text;
  edited.insert(100000, "0123456789");
  const std::vector<size_t> after = part_ends(as_bytes(edited));
  std::set<size_t> shifted;
  for (size_t e : ends) {
    if (e > 100000) shifted.insert(e + 10);
  }
  size_t kept = 0, moved_after = 0;
  for (size_t e : after) {
    if (e <= 100000) continue;
    if (shifted.contains(e)) {
      ++kept;
    } else if (e > 100000 + 3 * MAX_PART_LEN) {
      ++moved_after;
    }
  }
  EXPECT_EQ(moved_after, 0u) << "cuts far past the insertion stay where they were";
  // About 300,000 bytes follow the insertion, so many more than 30 unchanged cuts are expected
  // there.
  EXPECT_GT(kept, 30u);
}

TEST(PartKeysTest, IdsAreKeyedAndEqualBytesShareAnId) {
  const SecretKey a = key_of(1), b = key_of(2);
  const PartKeys keys_a(a), keys_b(b);
  const Bytes part = to_bytes("the same bytes");
  EXPECT_EQ(keys_a.id_of(part), keys_a.id_of(to_bytes("the same bytes")));
  // The id depends on the key, so the same bytes get different ids under different masters.
  EXPECT_NE(keys_a.id_of(part), keys_b.id_of(part)) << "another key names the same bytes otherwise";
  EXPECT_NE(keys_a.id_of(part), keys_a.id_of(to_bytes("the same bytez")));
}

TEST(PartSealTest, APartOpensOnlyAtItsPageUnderItsId) {
  const SecretKey master = key_of(3);
  const PartKeys keys(master);
  const Bytes bytes = to_bytes(text_of(5000, 2));
  const PartId id = keys.id_of(bytes);
  // Page 40 is arbitrary; the sealed body must fill a whole page body whatever the part's length.
  auto body = seal_part(keys, 40, id, bytes, default_env());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), BODY_SIZE) << "every part fills its page";
  EXPECT_EQ(*open_part(keys, PartRef{40, uint16_t(bytes.size()), id}, *body), bytes);
  PartId other = id;
  other[0] ^= 1;
  const struct {
    const char* what;
    PartRef ref;
  } wrong[] = {
      {"another page", {41, uint16_t(bytes.size()), id}},
      {"another id", {40, uint16_t(bytes.size()), other}},
      {"another length", {40, uint16_t(bytes.size() - 1), id}},
  };
  // Page, id and length are each checked on opening. Changing any one of them must make open_part
  // fail.
  for (const auto& w : wrong) EXPECT_FALSE(open_part(keys, w.ref, *body).ok()) << w.what;
}

TEST(HeadCodecTest, RoundTripsBothLayoutsAndRefusesEveryCut) {
  LongHead record_head;
  record_head.fields = Record{7, "notes", 3, -5, 9, true, {}};
  // The two parts, 5000 + 3000 bytes, add up to the content_length of 8000. The ids are zero
  // except for their first byte.
  record_head.parts = {PartRef{10, 5000, {1}}, PartRef{11, 3000, {2}}};
  record_head.content_length = 8000;
  LongHead history_head = record_head;
  history_head.layout = HEAD_LAYOUT_HISTORY;
  history_head.fields.collection = VERSIONS_COLLECTION;
  history_head.entry = HistoryEntry{3, 4, 1700000000000, "notes \"quoted\"", {}};
  for (const LongHead& head : {record_head, history_head}) {
    const Bytes plain = encode_head(head);
    auto back = decode_head(plain);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->fields, head.fields);
    EXPECT_EQ(back->parts, head.parts);
    EXPECT_EQ(back->entry, head.entry);
    // Every strict prefix of the plaintext, from empty to one byte short, must be refused as
    // Serialization.
    for (size_t cut = 0; cut < plain.size(); ++cut) {
      auto refused = decode_head(ByteView(plain).first(cut));
      ASSERT_FALSE(refused.ok()) << cut;
      EXPECT_TRUE(refused.error().is(ErrorKind::Serialization)) << cut;
    }
  }
  LongHead wrong_sum = record_head;
  wrong_sum.content_length = 7999;
  // A content_length of 7999 no longer matches the parts' 8000 bytes, so decoding must fail.
  EXPECT_FALSE(decode_head(encode_head(wrong_sum)).ok());
}

class LongRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // db_ is reset first so the previous handle is closed before the same file is opened again.
  void reopen(OpenOptions options = cheap_kdf()) {
    db_.reset();
    auto db = Database::open(default_env(), path_, as_bytes("pw"), options);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(db).value();
  }

  // The open's result is returned rather than asserted, so tests can expect it to fail. db_ stays
  // null until reopen.
  EResult<std::unique_ptr<Database>> try_open() {
    db_.reset();
    return Database::open(default_env(), path_, as_bytes("pw"), cheap_kdf());
  }

  uint64_t pages() { return *db_->page_count(); }

  // The raw image of a page slot is read from byte page × PAGE_SIZE, bypassing the database,
  // because write_page places each page at its page_id. Byte 6 is the kind and byte 7 the flags.
  Bytes read_slot(uint64_t page) {
    auto file = default_env().open_file_for_reading(path_);
    Bytes image(PAGE_SIZE);
    EXPECT_TRUE(read_exact_at(**file, page * PAGE_SIZE, image.data(), PAGE_SIZE).ok());
    return image;
  }
  void write_slot(uint64_t page, const Bytes& image) {
    auto file = default_env().open_file(path_);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(write_all_at(**file, page * PAGE_SIZE, image.data(), PAGE_SIZE).ok());
  }

  TempDir dir_;
  std::string path_ = dir_.file("long.ml");
  std::unique_ptr<Database> db_;
};

TEST_F(LongRecordsTest, EveryReadGivesTheWholeRecord) {
  // The sizes run from about one page up to 2.6 MB. The largest needs a head long enough to use
  // continuation pages.
  const std::vector<size_t> sizes = {7987, 3 * MAX_PART_LEN, 100000, 1 << 20, 2600000};
  std::vector<std::pair<uint64_t, std::string>> notes;
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::string text = text_of(sizes[k], unsigned(k)) + " marker" + std::to_string(k);
    const uint64_t id = *db_->put("notes", as_bytes(text));
    notes.emplace_back(id, std::move(text));
  }
  // The same record must come back through get, list_records and search, whatever path last
  // produced the stored state.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto listed = db_->list_records("notes");
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    ASSERT_EQ(listed->size(), notes.size());
    for (size_t k = 0; k < notes.size(); ++k) {
      auto got = db_->get(notes[k].first);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(as_chars(got->payload), notes[k].second) << sizes[k];
      EXPECT_EQ(as_chars((*listed)[k].payload), notes[k].second) << sizes[k];
      auto found = db_->search("marker" + std::to_string(k));
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), 1u) << "the whole text is indexed";
      EXPECT_EQ(found->front().id, notes[k].first);
    }
    // Part pages take ids from the record counter, but list_all must not count them as records.
    EXPECT_EQ(db_->list_all()->size(), notes.size()) << "parts are no records";
  };
  check("as written");
  // Once the cache is flushed, the reads come from the page file rather than from memory.
  ASSERT_TRUE(db_->flush_cache().ok());
  check("from the page file");
  for (unsigned threads : {1u, 4u}) {
    ASSERT_TRUE(DatabaseTestAccess::rebuild_index(*db_, threads).ok());
    check(threads == 1 ? "rebuilt on one thread" : "rebuilt on four");
  }
  OpenOptions keep_none = cheap_kdf();
  keep_none.keep_rebuilt_records = false;
  reopen(keep_none);
  check("reopened");
  // A head of more than one page: its continuation is a page of its own.
  EXPECT_EQ(read_slot(notes.back().first + 1)[7], PAGE_FLAG_LONG_HEAD);
}

// Pages are never reclaimed, so an edit must cost pages in proportion to
// the change, its history entry included, and never a copy of the note.
TEST_F(LongRecordsTest, AnEditAddsPagesInProportionToTheChange) {
  std::string text = text_of(1 << 20, 7);
  const uint64_t id = *db_->put("notes", as_bytes(text));
  ASSERT_TRUE(db_->flush_cache().ok());
  const uint64_t after_put = pages();
  // 2^20 / 8032 is 130, so the bound is 265 pages. That allows parts averaging just over half of
  // MAX_PART_LEN, plus a few more pages.
  EXPECT_LT(after_put, 1 + 2 * ((1 << 20) / 8032) + 4);

  std::mt19937 rng(11);
  const uint64_t before = pages();
  const int edits = 20;
  for (int e = 0; e < edits; ++e) {
    // One line changed somewhere, or one inserted at the very start.
    if (e % 5 == 0) {
      // Every fifth edit inserts a line at the start, which should change only the first part. The
      // other edits overwrite ten bytes at a random place.
      text.insert(0, "a new first line\n");
    } else {
      const size_t at = rng() % (text.size() - 100);
      text.replace(at, 10, "EDITED" + std::to_string(e));
    }
    ASSERT_TRUE(db_->update(id, as_bytes(text)).ok());
    ASSERT_TRUE(db_->flush_cache().ok());
  }
  const double per_edit = double(pages() - before) / edits;
  // On average the pages added per edit must stay within 64 KiB, far below the cost of rewriting
  // the 1 MiB note.
  EXPECT_LE(per_edit * PAGE_SIZE, 64 * 1024) << per_edit << " pages per edit";
  // Each update leaves one history entry, so twenty edits give twenty entries.
  EXPECT_EQ(db_->history(id)->size(), size_t(edits));
  EXPECT_EQ(as_chars(db_->get(id)->payload), text);

  // A short note costs its one page, as it always has.
  const uint64_t short_before = pages();
  ASSERT_TRUE(db_->put("notes", as_bytes("short")).ok());
  ASSERT_TRUE(db_->flush_cache().ok());
  // A note that fits a page adds exactly one page.
  EXPECT_EQ(pages(), short_before + 1);
}

// A page of a long record swapped with another, replayed from another
// record, or lost makes the read fail; nothing reads as something it is not.
TEST_F(LongRecordsTest, PartsSwappedReplayedOrLostFailTheRead) {
  const uint64_t a = *db_->put("notes", as_bytes(text_of(40000, 1)));
  const uint64_t b = *db_->put("notes", as_bytes(text_of(40000, 2)));
  ASSERT_TRUE(db_->flush_cache().ok());
  // a's parts follow it, b's parts follow b.
  const Bytes a1 = read_slot(a + 2), a2 = read_slot(a + 3), b1 = read_slot(b + 2);
  ASSERT_EQ(a1[6], uint8_t(PageKind::Overflow));
  const struct {
    const char* what;
    uint64_t page;
    Bytes image;
  } damages[] = {
      {"a's second part in the place of its first", a + 2, a2},
      {"b's first part in the place of a's", a + 2, b1},
      {"a's first part lost", a + 2, Bytes(PAGE_SIZE, 0)},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    write_slot(d.page, d.image);
    auto opened = try_open();
    // Opening reads every record, so a bad part page must make the whole open fail.
    EXPECT_FALSE(opened.ok()) << "an opening reads every record";
    // The original image is put back before the next damage, so each case is tested alone.
    write_slot(d.page, a1);
  }
  reopen();
  EXPECT_EQ(as_chars(db_->get(a)->payload), text_of(40000, 1));
}

// A long note's commit is one batch of many pages; one that reached only the
// log is replayed whole at the next opening, read through a window smaller
// than the batch.
TEST_F(LongRecordsTest, ANoteCommittedOnlyToTheLogIsReplayedWhole) {
  // 3 MiB of content makes one commit batch far larger than the 64 KiB log window used at
  // reopening.
  const std::string text = text_of(3 << 20, 9);
  ASSERT_TRUE(db_->put("notes", as_bytes(text)).ok());  // no flush_cache: the log alone holds it
  OpenOptions small_window = cheap_kdf();
  small_window.log_read_window = 64 * 1024;
  reopen(small_window);
  // The first record of a fresh database gets id 1, as the import test also asserts.
  EXPECT_EQ(as_chars(db_->get(1)->payload), text);
}

TEST_F(LongRecordsTest, AnImportOverPartPagesMovesTheParts) {
  const std::string text = text_of(60000, 5);
  const uint64_t note = *db_->put("notes", as_bytes(text));  // 1, its parts 2 and on
  ASSERT_EQ(note, 1u);
  ASSERT_TRUE(db_->update(note, as_bytes(text + " more")).ok());  // an entry sharing them
  ASSERT_TRUE(db_->flush_cache().ok());
  // Page 3 holds one of the note's parts (kind Overflow). Importing ids 2 and 3 claims pages 3 and
  // 4 for records.
  ASSERT_EQ(read_slot(3)[6], uint8_t(PageKind::Overflow));
  ASSERT_TRUE(db_->import_records({Record{2, "notes", 1, 1000, 2000, false, to_bytes("two")},
                                   Record{3, "notes", 1, 1000, 2000, false, to_bytes(text_of(20000, 6))}})
                  .ok());
  // The checks run once straight after the import, and again after a flush and reopen.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the import" : "reopened");
    // Both the current note and its history entry share the parts the import wrote over, so both
    // must still read in full.
    EXPECT_EQ(as_chars(db_->get(note)->payload), text + " more");
    EXPECT_EQ(as_chars(db_->history(note)->front().payload), text);
    EXPECT_EQ(as_chars(db_->get(2)->payload), "two");
    EXPECT_EQ(as_chars(db_->get(3)->payload), text_of(20000, 6));
    ASSERT_TRUE(db_->flush_cache().ok());
    reopen();
  }
}

}  // namespace
}  // namespace ml

namespace ml {
namespace {

// A database written by a build that knew only one-page records: three notes
// (one edited, so one history entry) and a tombstone, passphrase
// "fixture-pass" at the default costs.
std::string fixture(const std::string& name) {
  // ML_TEST_SOURCE_DIR locates the fixtures; without it they are looked up under the current
  // directory.
  const char* root = std::getenv("ML_TEST_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/ml-core/storage/testdata/" + name;
}

Bytes file_bytes(const std::string& path) {
  auto file = default_env().open_file_for_reading(path);
  EXPECT_TRUE(file.ok()) << path;
  if (!file.ok()) return {};
  Bytes bytes(size_t(*(*file)->length()));
  EXPECT_TRUE(read_exact_at(**file, 0, bytes.data(), bytes.size()).ok());
  return bytes;
}

TEST(FormatOfTodayTest, OpensAsItIsAndMovesOnlyWithItsFirstLongRecord) {
  TempDir dir;
  const std::string path = dir.file("today.ml");
  // The database and its "-wal" file are copied into the temporary directory, so the fixtures
  // themselves are never opened for writing.
  for (const char* suffix : {"", "-wal"}) {
    const Bytes image = file_bytes(fixture(std::string("today.ml") + suffix));
    auto out = default_env().open_file(path + suffix);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(write_all_at(**out, 0, image.data(), image.size()).ok());
  }
  // The image taken before opening lets the test show that opening alone writes nothing.
  const Bytes before = file_bytes(path);
  {
    auto db = Database::open(default_env(), path, as_bytes("fixture-pass"));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ((*db)->meta().format_version, 1u);
    auto notes = (*db)->list_records("notes");
    ASSERT_TRUE(notes.ok());
    ASSERT_EQ(notes->size(), 2u);
    EXPECT_EQ(as_chars((*notes)[0].payload), "First note: a shopping list\nmilk, bread, eggs");
    EXPECT_EQ(as_chars((*notes)[1].payload), "Seconda nota: città già più");
    ASSERT_EQ((*db)->history(1)->size(), 1u);
    EXPECT_EQ(as_chars((*db)->history(1)->front().payload), "First note: a shopping list\nmilk, bread");
  }
  EXPECT_EQ(file_bytes(path), before) << "opening changes nothing: no migration";

  auto db = Database::open(default_env(), path, as_bytes("fixture-pass"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->put("notes", as_bytes("short")).ok());
  ASSERT_TRUE((*db)->flush_cache().ok());
  // Byte HEADER_SIZE + 4 of the file stays 1 after a short note is added. It becomes 2 only once a
  // 20,000-byte note, too long for one page, is written.
  EXPECT_EQ(file_bytes(path)[HEADER_SIZE + 4], 1) << "one-page records keep the format";
  ASSERT_TRUE((*db)->put("notes", Bytes(20000, 'L')).ok());
  ASSERT_TRUE((*db)->flush_cache().ok());
  EXPECT_EQ(file_bytes(path)[HEADER_SIZE + 4], 2);
  db->reset();
  db = Database::open(default_env(), path, as_bytes("fixture-pass"));
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  // After the reopen, four notes are listed: the fixture's two, the short one and the long one.
  EXPECT_EQ((*db)->list_records("notes")->size(), 4u);
}

}  // namespace
}  // namespace ml
