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
#include "interchange/backup.h"
#include "interchange/interchange.h"
#include "storage/database.h"
#include "storage/page.h"
#include "storage/record.h"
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
void mark_page(MarkedDump& d, const std::string& indent, size_t sealed_len) {
  const uint8_t* p = d.next();
  const std::string in = indent;
  d.field(4, in + "magic \"MLPG\"")
      .field(2, in + "page format version " + u(load_le16(p + 4)))
      .field(1, in + "kind " + u(p[6]) + " = " + kind_name(p[6]))
      .field(1, in + "flags " + u(p[7]))
      .field(8, in + "page id " + u(load_le64(p + 8)))
      .field(8, in + "lsn " + u(load_le64(p + 16)))
      .field(4, in + "checksum: CRC-32 of bytes 32..8191")
      .field(4, in + "reserved, outside the checksum")
      .field(96, in + "reserved");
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

std::string dump_record_body(ByteView plain) {
  const uint8_t* p = plain.data();
  const size_t n = load_le64(p + 8);
  const size_t m = load_le64(p + 37 + n);
  return MarkedDump(plain)
      .field(8, "id " + u(load_le64(p)))
      .field(8, "collection length " + u(n))
      .field(n, "collection")
      .field(4, "version " + u(load_le32(p + 16 + n)))
      .field(8, "created_at " + s(int64_t(load_le64(p + 20 + n))) + " (ms since the epoch)")
      .field(8, "updated_at " + s(int64_t(load_le64(p + 28 + n))))
      .field(1, "deleted " + u(p[36 + n]))
      .field(8, "payload length " + u(m))
      .field(m, "payload")
      .str();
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

}  // namespace
}  // namespace ml
