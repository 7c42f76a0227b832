// docs/formats.md shows a worked example of every stored format. Each one is
// made here by the real writers from fixed inputs (a fixed clock and random
// source, cheap key-derivation costs) and must equal the document's block of
// that name, so the document cannot drift from the code. ML_UPDATE_DOCS=1
// rewrites the blocks. The credential files are the desktop layer's and are
// checked by its own test; this one only makes sure their blocks exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "crypto/aead.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "interchange/backup.h"
#include "interchange/interchange.h"
#include "storage/database.h"
#include "storage/long_record.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/record_seal.h"
#include "storage/wal.h"
#include "testing/cheap_kdf.h"
#include "testing/doc_examples.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::MarkedDump;

constexpr const char* kDoc = "docs/formats.md";
constexpr const char* kPassphrase = "correct horse";
// The blocks the desktop layer's credential test renders.
const char* const kCredentialExamples[] = {"password-enc", "key-enc", "device-key"};

const char* kind_name(uint8_t kind) { return kind < 5 ? page_kind_name(PageKind(kind)) : "?"; }

std::string u(uint64_t v) { return std::to_string(v); }
std::string s(int64_t v) { return std::to_string(v); }

// The 128-byte header of the page image at d.next(), then its body: a sealed
// record of `sealed_len` bytes or the meta fields, and the zero fill.
void mark_header(MarkedDump& d, const std::string& in) {
  const uint8_t* p = d.next();
  d.field(4, in + "magic \"MLPG\"")
      .field(2, in + "page format version " + u(load_le16(p + 4)))
      .field(1, in + "kind " + u(p[6]) + " = " + kind_name(p[6]))
      .field(1, in + "flags " + u(p[7]))
      .field(8, in + "page id " + u(load_le64(p + 8)))
      .field(8, in + "lsn " + u(load_le64(p + 16)))
      .field(4, in + "checksum: CRC-32 of bytes 32..8191")
      .field(4, in + "reserved, outside the checksum")
      .field(96, in + "reserved");
}

void mark_page(MarkedDump& d, const std::string& indent, size_t sealed_len) {
  const uint8_t* p = d.next();
  const std::string in = indent;
  mark_header(d, in);
  if (PageKind(p[6]) == PageKind::Meta) {
    const uint8_t* b = p + HEADER_SIZE;
    d.field(4, in + "body 0: meta magic \"MLMT\"")
        .field(4, in + "body 4: meta format version " + u(load_le32(b + 4)))
        .field(4, in + "body 8: schema version " + u(load_le32(b + 8)))
        .field(8, in + "body 12: next record id " + u(load_le64(b + 12)))
        .field(32, in + "body 20: key-derivation salt")
        .field(4, in + "body 52: memory " + u(load_le32(b + 52)) + " KiB")
        .field(4, in + "body 56: iterations " + u(load_le32(b + 56)))
        .field(4, in + "body 60: parallelism " + u(load_le32(b + 60)))
        .field(BODY_SIZE - 64, in + "body 64: zero");
  } else {
    d.field(NONCE_LEN, in + "body 0: sealed record: nonce")
        .field(sealed_len - SEAL_OVERHEAD, in + "body 12: sealed record: ciphertext")
        .field(TAG_LEN, in + "body " + u(sealed_len - TAG_LEN) + ": sealed record: tag")
        .field(BODY_SIZE - sealed_len, in + "body " + u(sealed_len) + ": zero fill");
  }
}

// Every log record in `log`, page images marked field by field.
std::string dump_log(ByteView log, size_t sealed_len) {
  MarkedDump d(log);
  while (d.remaining() > 0) {
    const uint8_t* h = d.next();
    const uint8_t op = h[12];
    const char* op_name = op == 1 ? "Begin" : op == 2 ? "PageWrite" : op == 3 ? "Commit" : "Abort";
    const uint32_t len = load_le32(h + 16);
    d.field(4, std::string(op_name) + " record: magic \"MLWL\"")
        .field(8, "  tx id " + u(load_le64(h + 4)))
        .field(1, "  op " + u(op) + " = " + op_name)
        .field(3, "  zero")
        .field(4, "  payload length " + u(len))
        .field(4, "  CRC-32 of bytes 0..19 and the payload");
    if (op == 2) {
      d.field(8, "  payload: page id " + u(load_le64(h + 24)));
      mark_page(d, "  image: ", sealed_len);
    }
  }
  return d.str();
}

void mark_record_body(MarkedDump& d) {
  const uint8_t* p = d.next();
  const size_t n = load_le64(p + 8);
  const size_t m = load_le64(p + 37 + n);
  d.field(8, "id " + u(load_le64(p)))
      .field(8, "collection length " + u(n))
      .field(n, "collection")
      .field(4, "version " + u(load_le32(p + 16 + n)))
      .field(8, "created_at " + s(int64_t(load_le64(p + 20 + n))) + " (ms since the epoch)")
      .field(8, "updated_at " + s(int64_t(load_le64(p + 28 + n))))
      .field(1, "deleted " + u(p[36 + n]))
      .field(8, "payload length " + u(m))
      .field(m, "payload");
}

std::string dump_record_body(ByteView plain) {
  MarkedDump d(plain);
  mark_record_body(d);
  return d.str();
}

// A line in the manner of MarkedDump's for `size` bytes at `at` not shown.
std::string not_shown(size_t at, size_t size, const std::string& name) {
  const std::string what = "(" + u(size) + " bytes not shown)";
  char line[160];
  std::snprintf(line, sizeof line, "%6zu  %-48s  %-16s  %s\n", at, what.c_str(), "", name.c_str());
  return line;
}

// A long record's page: its header and nonce, the rest only named.
std::string dump_long_page(ByteView page, const std::string& what) {
  MarkedDump d(page.subspan(0, HEADER_SIZE + NONCE_LEN));
  mark_header(d, "");
  d.field(NONCE_LEN, "body 0: nonce");
  return d.str() + not_shown(HEADER_SIZE + NONCE_LEN, BODY_SIZE - NONCE_LEN,
                             "body 12: ciphertext of " + what + " (" + u(SEGMENT_CAPACITY) + " bytes), tag (16)");
}

// A long record's head plaintext, field by field.
std::string dump_long_head(ByteView plain) {
  MarkedDump d(plain);
  const uint8_t layout = plain[0];
  d.field(1, "layout " + u(layout) + (layout == HEAD_LAYOUT_HISTORY ? " = a history record" : " = a record"));
  mark_record_body(d);
  if (layout == HEAD_LAYOUT_HISTORY) {
    const uint8_t* e = d.next();
    const size_t c = load_le64(e + 20);
    d.field(8, "entry record_id " + u(load_le64(e)))
        .field(4, "entry version " + u(load_le32(e + 8)))
        .field(8, "entry created_at " + s(int64_t(load_le64(e + 12))))
        .field(8, "original_collection length " + u(c))
        .field(c, "original_collection");
  }
  const uint8_t* t = d.next();
  const uint32_t k = load_le32(t + 8);
  d.field(8, "content length " + u(load_le64(t))).field(4, "parts " + u(k));
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t* r = d.next();
    d.field(8, "part " + u(i + 1) + ": page " + u(load_le64(r)))
        .field(2, "  length " + u(load_le16(r + 8)))
        .field(16, "  part id");
  }
  return d.str();
}

Bytes le64_bytes(uint64_t v) {
  Bytes b(8);
  store_le64(b.data(), v);
  return b;
}

// HMAC-SHA-256(key, message).
Bytes hmac(ByteView key, ByteView message) {
  Bytes out(PreparedHmacSha256::kMacSize);
  PreparedHmacSha256(key).mac(message, out.data());
  return out;
}

// The fields of a JSON text written without white space, split at each member.
std::string dump_history_entry(const std::string& text) {
  MarkedDump d(as_bytes(text));
  size_t at = 0;
  for (const char* member : {"created_at", "original_collection", "payload", "record_id", "version"}) {
    const size_t next = text.find(",\"", at + 1);
    const size_t end = next == std::string::npos ? text.size() : next;
    d.field(end - at, member);
    at = end;
  }
  return d.str();
}

std::string dump_backup_blob(ByteView blob) {
  return MarkedDump(blob)
      .field(32, "salt")
      .field(NONCE_LEN, "nonce")
      .field(blob.size() - 60, "ciphertext of the export document")
      .field(TAG_LEN, "tag")
      .str();
}

class FormatsDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(env_, dir_.file("notes"), as_bytes(kPassphrase), testing::cheap_kdf());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    db_ = std::move(opened).value();
  }

  Bytes read(const std::string& name) {
    auto bytes = env_.read_file(dir_.file(name));
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? std::move(bytes).value() : Bytes();
  }

  // A note too long for one page, then a change to it: its pages, opened
  // with the keys and associated data as the document gives them.
  void add_long_record_examples(std::map<std::string, std::string>& examples) {
    std::string text;
    while (text.size() < 9000) text += "A long note, line " + u(text.size() / 32) + ".\n";
    auto id = db_->put("notes", as_bytes(text));
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    ASSERT_TRUE(db_->flush_cache().ok());
    Bytes pages = read("notes");
    const auto page = [&](uint64_t n) { return ByteView(pages).subspan(n * PAGE_SIZE, PAGE_SIZE); };
    MarkedDump meta_dump(page(0));
    mark_page(meta_dump, "", 0);
    examples["long-meta-page"] = meta_dump.str();

    auto master = derive_master_key(as_bytes(kPassphrase), db_->meta().kdf);
    ASSERT_TRUE(master.ok());
    const ByteView master_bytes(master->data(), master->size());
    const RecordKeys record_keys(*master);
    // The head's associated data: "ml-core:head-aad:", id, page, segment.
    Bytes head_aad = to_bytes("ml-core:head-aad:");
    append(head_aad, le64_bytes(*id));
    append(head_aad, le64_bytes(*id + 1));
    append(head_aad, Bytes{0, 0, 0, 0});
    auto segment = open_sealed(record_keys.key(*id), page(*id + 1).subspan(HEADER_SIZE), head_aad);
    ASSERT_TRUE(segment.ok()) << segment.error().to_string();
    const uint32_t head_length = load_le32(segment->data());
    ASSERT_EQ(load_le32(segment->data() + 4), 0u);
    const ByteView head_plain = ByteView(*segment).subspan(8, head_length);
    auto head = decode_head(head_plain);
    ASSERT_TRUE(head.ok()) << head.error().to_string();
    ASSERT_EQ(head->parts.size(), 2u);
    examples["long-head-page"] = dump_long_page(page(*id + 1), "head segment 0");
    examples["long-head-segment"] = MarkedDump(*segment)
                                        .field(4, "head length " + u(head_length))
                                        .field(4, "continuation pages 0")
                                        .field(head_length, "the head's plaintext (below)")
                                        .field(SEGMENT_CAPACITY - 8 - head_length, "zero fill")
                                        .str();
    examples["long-head"] = dump_long_head(head_plain);

    // The part id key, the part ids and the part keys.
    const Bytes id_key = hmac(master_bytes, as_bytes("ml-core:part-id\x01"));
    std::string content;
    const PartRef& first = head->parts[0];
    for (const PartRef& ref : head->parts) {
      SCOPED_TRACE(ref.page);
      const ByteView bytes = as_bytes(text).subspan(content.size(), ref.length);
      const Bytes mac = hmac(id_key, bytes);
      EXPECT_TRUE(std::equal(ref.id.begin(), ref.id.end(), mac.begin()));
      Bytes key_info = to_bytes("ml-core:part:");
      append(key_info, ByteView(ref.id.data(), ref.id.size()));
      key_info.push_back(0x01);
      SecretKey part_key;
      const Bytes key = hmac(master_bytes, key_info);
      std::copy(key.begin(), key.end(), part_key.data());
      Bytes part_aad = to_bytes("ml-core:part-aad:");
      append(part_aad, le64_bytes(ref.page));
      append(part_aad, ByteView(ref.id.data(), ref.id.size()));
      auto part = open_sealed(part_key, page(ref.page).subspan(HEADER_SIZE), part_aad);
      ASSERT_TRUE(part.ok()) << part.error().to_string();
      ASSERT_EQ(load_le32(part->data()), ref.length);
      content += std::string(as_chars(ByteView(*part).subspan(4, ref.length)));
      if (&ref != &first) continue;
      examples["long-part-page"] = dump_long_page(page(ref.page), "the part's segment");
      examples["long-part-segment"] = MarkedDump(ByteView(*part).subspan(0, 4 + 32))
                                          .field(4, "length " + u(ref.length))
                                          .field(32, "the part's bytes")
                                          .str() +
                                      not_shown(36, SEGMENT_CAPACITY - 36, "the part's bytes, then zero fill");
      examples["long-aad"] = "head segment 0 of record " + u(*id) + " in page " + u(*id + 1) + ":\n" +
                             MarkedDump(head_aad)
                                 .field(17, "\"ml-core:head-aad:\"")
                                 .field(8, "record id " + u(*id))
                                 .field(8, "page " + u(*id + 1))
                                 .field(4, "segment 0")
                                 .str() +
                             "\npart 1 of it, in page " + u(ref.page) + ":\n" +
                             MarkedDump(part_aad)
                                 .field(17, "\"ml-core:part-aad:\"")
                                 .field(8, "page " + u(ref.page))
                                 .field(16, "part id")
                                 .str();
    }
    EXPECT_EQ(content, text);

    // A one-line change: the old content is kept by a history record of
    // layout 2 whose parts are the note's old ones.
    std::string changed = text;
    changed.replace(10, 4, "LONG");
    ASSERT_TRUE(db_->update(*id, as_bytes(changed)).ok());
    ASSERT_TRUE(db_->flush_cache().ok());
    pages = read("notes");
    uint64_t history = 0;  // the other head in the file
    for (uint64_t n = 1; (n + 1) * PAGE_SIZE <= pages.size(); ++n) {
      if (n != *id && page(n + 1)[6] == uint8_t(PageKind::Data) && page(n + 1)[7] == PAGE_FLAG_LONG_HEAD) history = n;
    }
    auto history_head = open_head(record_keys, history, page(history + 1).subspan(HEADER_SIZE),
                                  [](uint64_t) -> EResult<PageBody> { return PageBody{}; });
    ASSERT_TRUE(history_head.ok()) << history_head.error().to_string();
    EXPECT_EQ(history_head->parts[1], head->parts[1]);
    examples["long-history-head"] = dump_long_head(encode_head(*history_head));
  }

  testing::TempDir dir_;
  testing::DocExampleEnv env_;
  std::unique_ptr<Database> db_;
};

TEST_F(FormatsDocTest, TheDocumentShowsWhatTheWritersWrite) {
  std::map<std::string, std::string> examples;

  // A note saved in a new database: its batch is the whole log.
  ASSERT_TRUE(db_->flush_cache().ok());
  auto id = db_->put("notes", as_bytes("hello"));
  ASSERT_TRUE(id.ok());
  auto note = db_->get(*id);
  ASSERT_TRUE(note.ok());
  const Bytes plain = encode_record(*note);
  const size_t sealed_len = plain.size() + SEAL_OVERHEAD;
  const Bytes log = read("notes-wal");
  examples["log-batch"] = dump_log(log, sealed_len);

  // After the checkpoint the page file holds the meta page and the note's page.
  ASSERT_TRUE(db_->flush_cache().ok());
  const Bytes pages = read("notes");
  ASSERT_EQ(pages.size(), 3 * PAGE_SIZE);
  const ByteView meta_page = ByteView(pages).subspan(0, PAGE_SIZE);
  const ByteView note_page = ByteView(pages).subspan((*id + 1) * PAGE_SIZE, PAGE_SIZE);
  MarkedDump meta_dump(meta_page);
  mark_page(meta_dump, "", 0);
  examples["meta-page"] = meta_dump.str();
  MarkedDump page_dump(note_page);
  mark_page(page_dump, "", sealed_len);
  examples["page"] = page_dump.str();

  const ByteView sealed = note_page.subspan(HEADER_SIZE, sealed_len);
  examples["sealed-record"] = MarkedDump(sealed)
                                  .field(NONCE_LEN, "nonce")
                                  .field(plain.size(), "ciphertext of the record body (ChaCha20-Poly1305)")
                                  .field(TAG_LEN, "tag")
                                  .str();
  examples["record-body"] = dump_record_body(plain);
  // The dumps are of what the database reads back, not only of what it wrote.
  auto reopened = open_record_body(derive_master_key(as_bytes(kPassphrase), db_->meta().kdf).value(), *id,
                                   note_page.subspan(HEADER_SIZE));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*reopened, *note);

  // Neither file of the database holds the note's text or its collection.
  for (const Bytes* file : {&log, &pages}) {
    for (std::string_view clear : {"hello", "notes"}) {
      EXPECT_EQ(std::search(file->begin(), file->end(), clear.begin(), clear.end()), file->end()) << clear;
    }
  }

  // The encrypted backup of the database holding the one note.
  auto v1 = export_encrypted(*db_, as_bytes(kPassphrase));
  ASSERT_TRUE(v1.ok());
  auto document = open_backup_text(*v1, as_bytes(kPassphrase));
  ASSERT_TRUE(document.ok());
  auto blob = parse_backup_blob(*v1);
  ASSERT_TRUE(blob.ok());
  examples["backup-v1"] = "text, one line, shown here in lines of 76 characters:\n" + testing::wrapped(*v1) +
                          "\nBase64-decoded:\n" + dump_backup_blob(*blob) + "\nthe document it holds:\n" +
                          *document;

  // Changing the note keeps the old content as a history entry (the next id).
  ASSERT_TRUE(db_->update(*id, as_bytes("hello, world")).ok());
  auto kept = db_->get(*id + 1);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->collection, VERSIONS_COLLECTION);
  const std::string entry(as_chars(kept->payload));
  examples["history-entry"] = entry + "\n\n" + dump_history_entry(entry);

  // The page's version-2 file of that backup. The page composes it around the
  // engine's version-1 body: the owner short of the owner code
  // K7QM-2XRP-9HTD-WB4N (see ownerShort in the page) and the Base64 of the
  // header JSON, which the page writes without white space.
  const std::string header_json = R"({"title":"marrowlark export","app":"0.1.0","date":"2023-11-14","count":0})";
  const std::string parts[] = {"ML-ENCRYPTED:2:", "3f683ca0", ":", base64_encode(as_bytes(header_json)), ":",
                               v1->substr(std::string_view("ML-ENCRYPTED:").size())};
  std::string v2;
  for (const std::string& part : parts) v2 += part;
  auto v2_document = open_backup_text(v2, as_bytes(kPassphrase));
  ASSERT_TRUE(v2_document.ok());
  EXPECT_EQ(*v2_document, *document);
  const char* const part_names[] = {"marker and version",
                                    "owner short",
                                    "separator",
                                    "header: Base64 of the header JSON",
                                    "separator",
                                    "body: the version-1 text without its marker"};
  std::string v2_example = "text, one line, shown here in lines of 76 characters:\n" + testing::wrapped(v2) +
                           "\nparts:\n";
  size_t at = 0;
  for (size_t i = 0; i < std::size(parts); ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%6zu  %5zu  %s\n", at, parts[i].size(), part_names[i]);
    v2_example += line;
    at += parts[i].size();
  }
  v2_example += "\nthe header, Base64-decoded:\n" + header_json + "\n";
  examples["backup-v2"] = v2_example;

  add_long_record_examples(examples);

  for (const std::string& problem : testing::check_doc_examples(kDoc, examples)) ADD_FAILURE() << problem;

  // Every block in the document is one that a test renders, and the desktop
  // layer's blocks are there for its test to check.
  const std::vector<std::string> names = testing::doc_example_names(kDoc);
  for (const std::string& name : names) {
    const bool known = examples.contains(name) || std::ranges::find(kCredentialExamples, name) !=
                                                      std::end(kCredentialExamples);
    EXPECT_TRUE(known) << "no test renders the example block \"" << name << "\" of " << kDoc;
  }
  for (const char* name : kCredentialExamples) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << kDoc << " has no block \"" << name << "\"";
  }
}

// The content-defined cuts as the document states them, from its constants
// alone, against the engine's on content that cuts often and content that
// never does (every part as long as a page holds).
TEST(FormatsDocCuts, TheEngineCutsWhereTheDocumentSays) {
  const auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  uint64_t gear[256];
  for (uint64_t j = 0; j < 256; ++j) gear[j] = mix(0x6d6c2d6765617273ull + (j + 1) * 0x9e3779b97f4a7c15ull);
  const auto documented = [&](ByteView c) {
    std::vector<size_t> ends;
    for (size_t start = 0; start < c.size();) {
      if (c.size() - start <= 3072) {
        ends.push_back(c.size());
        break;
      }
      const size_t limit = std::min<size_t>(c.size() - start, 8032);
      size_t length = limit;
      uint64_t h = 0;
      for (size_t i = 3072 - 64; i < limit; ++i) {
        h = (h << 1) + gear[c[start + i]];
        if (i + 1 >= 3072 && (h & 0xfff0000000000000ull) == 0) {
          length = i + 1;
          break;
        }
      }
      ends.push_back(start + length);
      start += length;
    }
    return ends;
  };
  Bytes random(300'000);
  uint32_t r = 7;
  for (uint8_t& b : random) b = uint8_t((r = r * 1664525u + 1013904223u) >> 24);
  for (const Bytes& content : {random, Bytes(40'000, 'a'), Bytes(3073, 'b'), Bytes()}) {
    SCOPED_TRACE(content.size());
    EXPECT_EQ(part_ends(content), documented(content));
  }
  EXPECT_GT(part_ends(random).size(), 300'000u / 8032 + 5) << "random content should cut before the limit";
}

}  // namespace
}  // namespace ml
