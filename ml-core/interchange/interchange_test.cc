// Whole-database export and import: JSON round trips between databases and
// encrypted backups read back.
#include "interchange/interchange.h"

#include <gtest/gtest.h>

#include "interchange/export_document.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::TempDir;

class InterchangeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Database> open(std::string_view name) {
    auto db = Database::open(default_env(), dir_.file(name), as_bytes("pw"), cheap_kdf());
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    return db.ok() ? std::move(db).value() : nullptr;
  }
  TempDir dir_;
};

TEST_F(InterchangeTest, EmptyDatabaseExportsAnEmptyArrayAndImportsNothing) {
  auto db = open("a.ml");
  auto text = export_json(*db);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"records\": []"), std::string::npos) << *text;
  EXPECT_NE(text->back(), '\n');

  ASSERT_TRUE(db->put("notes", as_bytes("stays")).ok());
  EXPECT_EQ(*import_json(*db, *text), 0u);
  EXPECT_EQ(db->get(1)->payload, to_bytes("stays"));
}

TEST_F(InterchangeTest, JsonRoundTripGivesTheSameRecordsElsewhere) {
  auto src = open("src.ml");
  ASSERT_TRUE(src->put("notes", as_bytes("héllo wörld")).ok());
  ASSERT_TRUE(src->put("notes", as_bytes("to be deleted")).ok());
  ASSERT_TRUE(src->update(1, as_bytes("edited")).ok());
  ASSERT_TRUE(src->delete_record(2).ok());
  ASSERT_TRUE(src->import_records({Record{9, "bin", 1, 5000, 6000, false, Bytes{0xde, 0xad, 0x00}}}).ok());
  auto text = export_json(*src);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("to be deleted"), std::string::npos);  // tombstones are never exported

  auto dst = open("dst.ml");
  auto imported = import_json(*dst, *text);
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(*imported, 3u);  // note 1, its history record 3, record 9
  EXPECT_EQ(*dst->list_all(), *src->list_all());
  EXPECT_EQ(dst->meta().next_record_id, 10u);
  EXPECT_EQ(dst->history(1)->size(), 1u);
  EXPECT_EQ(dst->search("edited")->size(), 1u);

  // Back into the database it came from: identical content, same next id.
  ASSERT_TRUE(import_json(*src, *text).ok());
  EXPECT_EQ(*src->list_all(), *dst->list_all());
  EXPECT_EQ(src->meta().next_record_id, 10u);
}

TEST_F(InterchangeTest, EncryptedBackupRestoresIntoAnotherDatabase) {
  auto src = open("src.ml");
  ASSERT_TRUE(src->put("notes", as_bytes("secret note")).ok());
  auto backup = export_encrypted(*src, as_bytes("backup pass"));
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup->rfind("ML-ENCRYPTED:", 0), 0u);

  auto dst = open("dst.ml");
  auto wrong = import_encrypted(*dst, as_bytes("backup pass "), *backup);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "import format error: password errata o file corrotto");
  EXPECT_TRUE(dst->list_all()->empty());

  auto imported = import_encrypted(*dst, as_bytes("backup pass"), "  \n" + *backup + "\r\n");
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(*imported, 1u);
  EXPECT_EQ(dst->get(1)->payload, to_bytes("secret note"));
}

}  // namespace
}  // namespace ml
