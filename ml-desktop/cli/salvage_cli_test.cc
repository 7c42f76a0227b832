// `marrowlark-cli --db NAME salvage` end to end: a database that no longer
// opens is read out without a byte changing, and its export, imported into a
// new database, gives back every undamaged note with its history.
#include "ml-desktop/cli/salvage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "ml-desktop/cli/cli.h"
#include "ml-desktop/commands/command_test_fixture.h"
#include "storage/long_record.h"
#include "storage/page.h"

namespace ml::desktop {
namespace {

using nlohmann::json;

// Runs the whole command-line program in-process against the fixture's state and environment with
// empty standard input, capturing its status and both output streams. files() snapshots each entry
// of the data directory as path to bytes, so comparing two snapshots shows whether a run changed
// any file.
class SalvageCliTest : public testing::CommandTest {
 protected:
  struct Run {
    int status;
    std::string out, err;
  };
  Run cli(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    int status = run_cli(args, state, env, in, out, err);
    return {status, out.str(), err.str()};
  }
  std::map<std::string, Bytes> files() {
    std::map<std::string, Bytes> all;
    for (const auto& e : std::filesystem::directory_iterator(env.data_dir()))
      all[e.path().string()] = *env.read_file(e.path().string());
    return all;
  }
};

TEST_F(SalvageCliTest, ADamagedDatabaseIsReadOutAndImportedIntoANewOne) {
  ok("open_db", {{"name", "notes"}, {"passphrase", "pw"}});
  std::vector<uint64_t> notes;
  for (const char* text : {"groceries", "plans", "diary", "ideas"}) {
    notes.push_back(ok("put", {{"collection", "notes"}, {"payload", text}}).get<uint64_t>());
  }
  ok("update", {{"id", notes[1]}, {"payload", "plans, revised"}});
  ok("update", {{"id", notes[1]}, {"payload", "plans, final"}});
  ok("update", {{"id", notes[3]}, {"payload", "ideas, more"}});
  // Each note's get and history answers are kept before the damage, to compare against the
  // imported copies.
  std::map<uint64_t, std::pair<Json, Json>> before;  // id -> (get, history)
  for (uint64_t id : notes) before[id] = {ok("get", {{"id", id}}), ok("history", {{"id", id}})};
  ok("close_db");

  // One flipped byte in the zero fill of the third note's page.
  const uint64_t damaged = notes[2];
  {
    auto file = env.open_file(env.data_file("notes.ml"));
    ASSERT_TRUE(file.ok());
    // A record's page is its id plus one, as the expected message for page damaged + 1 shows: for
    // id 3 the byte lands 8000 bytes into page 4.
    ASSERT_TRUE(write_all_at(**file, (damaged + 1) * PAGE_SIZE + 8000, as_bytes("!").data(), 1).ok());
  }
  // The damaged page keeps the database from opening at all, which is the case salvage is for.
  EXPECT_NE(fail("open_db", {{"name", "notes"}, {"passphrase", "pw"}}).find("checksum mismatch on page"),
            std::string::npos);

  // Taken before either salvage run, so the later comparison covers the failed run with the wrong
  // passphrase too.
  const auto untouched = files();
  env.set_var("MARROWLARK_PASSPHRASE", "wrong");
  Run wrong = cli({"--db", "notes", "salvage"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  // With an intact first page there is no note, so the error is the only line on standard error.
  EXPECT_EQ(wrong.err, "decryption failed: authentication tag mismatch\n");

  env.set_var("MARROWLARK_PASSPHRASE", "pw");
  Run salvaged = cli({"--db", "notes", "salvage"});
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  EXPECT_EQ(files(), untouched);
  const std::string unreadable_line = "unreadable record " + std::to_string(damaged) + ": checksum mismatch on page " +
                                      std::to_string(damaged + 1) + ": expected 0x";
  // rfind at position 0 tests that err starts with the line; the checksum values after 0x are left
  // open.
  EXPECT_EQ(salvaged.err.rfind(unreadable_line, 0), 0u) << salvaged.err;
  // Four notes and three history records were stored; one note is lost.
  EXPECT_NE(salvaged.err.find("\nsalvaged 6 record(s); 1 unreadable, 0 empty\n"), std::string::npos) << salvaged.err;
  EXPECT_EQ(json::parse(salvaged.out)["format"], "marrowlark-export");

  ok("open_db", {{"name", "rescued"}, {"passphrase", "pw"}});
  EXPECT_EQ(ok("import_json", {{"json", salvaged.out}}), Json(6));
  for (uint64_t id : notes) {
    SCOPED_TRACE(id);
    if (id == damaged) {
      EXPECT_EQ(fail("get", {{"id", id}}), "record not found: id " + std::to_string(id));
      continue;
    }
    EXPECT_EQ(ok("get", {{"id", id}}), before[id].first);
    EXPECT_EQ(ok("history", {{"id", id}}), before[id].second);
  }
  // Two updates of the second note give it two history entries, which survive the round trip.
  EXPECT_EQ(ok("history", {{"id", notes[1]}}).size(), 2u);
}

// A flipped byte in the first page's zero fill: salvage says that it read
// the page past its checksum, and the records decide about the passphrase.
TEST_F(SalvageCliTest, ADamagedFirstPageIsReadPastWithANote) {
  ok("open_db", {{"name", "notes"}, {"passphrase", "pw"}});
  ok("put", {{"collection", "notes"}, {"payload", "kept"}});
  ok("close_db");
  {
    auto file = env.open_file(env.data_file("notes.ml"));
    ASSERT_TRUE(file.ok());
    // Offset 4000 lies inside page 0, the first page, whose checksum then fails while its salt and
    // costs are still read.
    ASSERT_TRUE(write_all_at(**file, 4000, as_bytes("!").data(), 1).ok());
  }
  const std::string note_start = "the first page is damaged (checksum mismatch on page 0: expected 0x";
  const std::string note_end =
      "); its salt and costs were read all the same, and the records' own authentication decides whether the "
      "passphrase is right\n";
  env.set_var("MARROWLARK_PASSPHRASE", "pw");
  Run salvaged = cli({"--db", "notes", "salvage"});
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  EXPECT_EQ(salvaged.err.rfind(note_start, 0), 0u) << salvaged.err;
  // Everything after the note must be the closing count alone, so no other line comes between
  // them.
  const size_t note_length = salvaged.err.find(note_end) + note_end.size();
  EXPECT_EQ(salvaged.err.substr(note_length), "salvaged 1 record(s); 0 unreadable, 0 empty\n");
  EXPECT_NE(salvaged.out.find("\"payload\": \"kept\""), std::string::npos) << salvaged.out;

  env.set_var("MARROWLARK_PASSPHRASE", "wrong");
  Run wrong = cli({"--db", "notes", "salvage"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  // The note still comes first with the wrong passphrase: it is printed before the salvage's
  // failure, which then is the last line.
  EXPECT_EQ(wrong.err.rfind(note_start, 0), 0u) << wrong.err;
  EXPECT_EQ(wrong.err.substr(wrong.err.find(note_end) + note_end.size()),
            "decryption failed: authentication tag mismatch\n");
}

// A long note with a part lost: the report names the part, its page and the
// bytes it held, and the note comes back with the gap marked where it was.
TEST_F(SalvageCliTest, ALongNoteWithAPartLostIsReadOutWithTheGapMarked) {
  std::string text;
  // Lines with varying numbers are added until the text reaches 30'000 bytes, long enough to be
  // stored in at least three parts, which the assert below checks.
  for (int i = 0; text.size() < 30'000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of a long note\n";
  ok("open_db", {{"name", "notes"}, {"passphrase", "pw"}});
  const uint64_t id = ok("put", {{"collection", "notes"}, {"payload", text}}).get<uint64_t>();
  ok("close_db");
  // part_ends gives each part's end offset, one past its last byte: with ends 10000, 20000, 30500,
  // part 2 holds bytes 10000 to 19999, the range the report line names.
  const std::vector<size_t> ends = part_ends(as_bytes(text));
  ASSERT_GE(ends.size(), 3u);
  // The second part's page: the second Overflow page of the file.
  const Bytes file = *env.read_file(env.data_file("notes.ml"));
  std::vector<uint64_t> parts;
  // Byte 6 of each whole page after page 0 holds its kind. The Overflow pages in file order are
  // taken one per part, and the equal count asserted next ties parts[1] to part 2.
  for (uint64_t n = 1; (n + 1) * PAGE_SIZE <= file.size(); ++n) {
    if (file[n * PAGE_SIZE + 6] == uint8_t(PageKind::Overflow)) parts.push_back(n);
  }
  ASSERT_EQ(parts.size(), ends.size());
  {
    auto f = env.open_file(env.data_file("notes.ml"));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(write_all_at(**f, parts[1] * PAGE_SIZE + 6000, as_bytes("!").data(), 1).ok());
  }

  env.set_var("MARROWLARK_PASSPHRASE", "pw");
  Run salvaged = cli({"--db", "notes", "salvage"});
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  const std::string line = "record " + std::to_string(id) + ": part 2 of " + std::to_string(ends.size()) +
                           " is missing (page " + std::to_string(parts[1]) + ", bytes " + std::to_string(ends[0]) +
                           " to " + std::to_string(ends[1] - 1) + " of its content): checksum mismatch on page " +
                           std::to_string(parts[1]) + ": expected 0x";
  EXPECT_EQ(salvaged.err.rfind(line, 0), 0u) << salvaged.err;
  EXPECT_NE(salvaged.err.find("\nsalvaged 1 record(s); 0 unreadable, 0 empty, 1 with missing parts\n"),
            std::string::npos)
      << salvaged.err;
  const std::string payload = json::parse(salvaged.out)["records"][0]["payload"];
  // The mark replaces exactly the lost part's bytes, ends[1] - ends[0] of them, with the text on
  // both sides kept.
  const std::string mark = "\n[salvage: " + std::to_string(ends[1] - ends[0]) + " bytes missing here, part 2 of " +
                           std::to_string(ends.size()) + " not read]\n";
  EXPECT_EQ(payload, text.substr(0, ends[0]) + mark + text.substr(ends[1]));
}

TEST_F(SalvageCliTest, IsCalledWithADatabaseAndNothingElse) {
  // Without --db, or with a request after salvage, the program refuses with usage status 2.
  EXPECT_EQ(cli({"salvage"}).status, 2);
  EXPECT_EQ(cli({"--db", "notes", "salvage", "{}"}).status, 2);
  env.set_var("MARROWLARK_PASSPHRASE", "pw");
  Run missing = cli({"--db", "nothing-here", "salvage"});
  EXPECT_EQ(missing.status, 1);
  // A database that does not exist fails when its main file is opened, and the salvage creates no
  // file in its place.
  EXPECT_EQ(missing.err.rfind("I/O error: failed to open main file ", 0), 0u) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(env.data_file("nothing-here.ml")));
  EXPECT_NE(cli({"--help"}).out.find("marrowlark-cli --db NAME salvage"), std::string::npos);
}

}  // namespace
}  // namespace ml::desktop
