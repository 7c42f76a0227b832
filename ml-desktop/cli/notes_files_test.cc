// Notes as plain files: the name rules, the exported folder's manifest and its
// refusals, crash safety of an export, the import's walk and refusals, and
// both commands through marrowlark-cli in-process.
#include "ml-desktop/cli/notes_files.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <sstream>

#include "ml-desktop/cli/cli.h"
#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/dispatcher.h"
#include "storage/record.h"
#include "testing/cheap_kdf.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

namespace fs = std::filesystem;
using ml::testing::FaultEnv;
using ml::testing::TempDir;
using Folder = std::map<std::string, std::string>;  // file name -> content

// --- helpers --------------------------------------------------------------------

// Paths here are UTF-8, as the program's are; on Windows a std::string would
// be taken in the legacy code page, which has no "✓".
fs::path utf8_path(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }
std::string utf8_name(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

void put_file(const std::string& path, std::string_view content) {
  fs::create_directories(utf8_path(path).parent_path());
  std::ofstream(utf8_path(path), std::ios::binary) << content;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string file_text(const std::string& path) { return file_text(utf8_path(path)); }

// Every entry of `dir` but the manifest, with its content ("<folder>" for a folder).
Folder read_folder(const std::string& dir) {
  Folder f;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = utf8_name(e.path().filename());
    if (name != NOTES_MANIFEST_NAME) f[name] = e.is_directory() ? "<folder>" : file_text(e.path());
  }
  return f;
}

// A folder in memory where there is one: these tests flush hundreds of times.
std::unique_ptr<TempDir> fast_temp_dir() {
  return ::access("/dev/shm", W_OK) == 0 ? std::make_unique<TempDir>("/dev/shm") : std::make_unique<TempDir>();
}

struct Note {
  uint64_t id;
  std::string text;
  int64_t updated_at = 1'700'000'000'000;
};

std::vector<ExportedNote> exported(const std::vector<Note>& notes) {
  std::vector<ExportedNote> v;
  for (const Note& n : notes) v.push_back({n.id, n.updated_at, as_bytes(n.text)});
  return v;
}

CmdResult<ExportSummary> export_to(Env& env, const std::string& dir, const std::vector<Note>& notes) {
  return export_notes_to_folder(env, dir, exported(notes));
}

// What export_to should leave: one file per note under its rule-given name.
Folder expected_folder(const std::vector<Note>& notes) {
  Folder f;
  const std::vector<std::string> names = note_file_names(exported(notes));
  for (size_t i = 0; i < notes.size(); ++i) f[names[i]] = notes[i].text;
  return f;
}

// --- names ----------------------------------------------------------------------

TEST(NoteNames, StemTable) {
  const std::string e_acute = "\xC3\xA9";         // 2 bytes
  const std::string kanji = "\xE6\x97\xA5";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";   // 4 bytes
  const auto times = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  struct Case {
    std::string text, stem;
  } cases[] = {
      {"Shopping list\nmilk\neggs", "Shopping list"},
      {"\n  \n\t\r\n   Title  \r\nbody", "Title"},
      {"Title\r\nbody", "Title"},
      {"## Heading two\n", "Heading two"},
      {"#hashtag first", "#hashtag first"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\x01\x7F" "end", "tab here  end"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1", "_Com1"},
      {"lpt9.tar.gz", "_lpt9.tar.gz"},
      {"aux  ", "_aux"},
      {"COM\xC2\xB9", "_COM\xC2\xB9"},
      {"COM10", "COM10"},
      {"CON" + times(" ", 97) + "x", "_CON"},      // the cut makes a device name
      {"CONSOLE", "CONSOLE"},
      {"ends with dots...", "ends with dots"},
      {"...hidden", "hidden"},
      {" . . .", "note-7"},
      {"", "note-7"},
      {"  \n\t\n", "note-7"},
      {"Caf" + e_acute + " \xC3\xBC" "ber \xCE\x95\xCE\xBB \xD0\x9A\xD0\xB8 " + kanji, "Caf" + e_acute + " \xC3\xBC" "ber \xCE\x95\xCE\xBB \xD0\x9A\xD0\xB8 " + kanji},
      {times("a", 150), times("a", 100)},
      {times(e_acute, 150), times(e_acute, 100)},  // 100 characters, 200 bytes
      {times(kanji, 150), times(kanji, 66)},       // the byte bound: 198 bytes
      {times(emoji, 60), times(emoji, 50)},        // never half a character
      {times("a", 99) + " b", times("a", 99)},     // the cut leaves a trailing space
      {"nul." + times("a", 96), "_nul." + times("a", 95)},  // '_' and still 100 characters
      {"\xFF\xFE title", "\xEF\xBF\xBD\xEF\xBF\xBD title"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(note_name_stem(as_bytes(c.text), 7), c.stem) << "text: " << c.text;
  }
}

TEST(NoteNames, CollisionsCountUpInIdOrderIgnoringCase) {
  const std::vector<Note> notes = {
      {1, "Same"}, {2, "same\nother"}, {3, "SAME"}, {4, "Same (2)"}, {5, ""}, {6, ""},
      {7, "\xC3\x9C" "ber"}, {8, "\xC3\xBC" "BER"},  // Über / üBER: one name on Windows and macOS
      {9, "note-5"},
  };
  EXPECT_EQ(note_file_names(exported(notes)),
            (std::vector<std::string>{"Same.md", "same (2).md", "SAME (3).md", "Same (2) (2).md", "note-5.md",
                                      "note-6.md", "\xC3\x9C" "ber.md", "\xC3\xBC" "BER (2).md", "note-5 (2).md"}));
}

// Titles that one of the systems takes for one name, by case in any script
// or by Unicode normalization, never get one file: the later note counts up,
// on every system alike, and an export into a real folder keeps them all.
TEST(NoteNames, NamesEqualUnderNormalizationAndCaseFoldingGetTheirOwnFiles) {
  const std::pair<std::string, std::string> same[] = {
      {"Vi\xE1\xBB\x87t", "VI\xE1\xBB\x86T"},                          // Việt / VIỆT
      {"\xD2\x90\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xBA",
       "\xD2\x91\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xBA"},  // Ґанок / ґанок
      {"\xCE\x86\xCE\xBB\xCF\x86\xCE\xB1", "\xCE\xAC\xCE\xBB\xCF\x86\xCE\xB1"},  // Άλφα / άλφα
      {"\xC8\x98" "coal\xC4\x83", "\xC8\x99" "coal\xC4\x83"},          // Școală / școală
      {"\xEF\xBC\xA1" "bc", "\xEF\xBD\x81" "bc"},                      // Ａbc / ａbc
      {"\xC7\x84" "emal", "\xC7\x86" "emal"},                          // Ǆemal / ǆemal
      {"\xE2\x85\xA7", "\xE2\x85\xB7"},                                // Ⅷ / ⅷ
      {"\xE2\x92\xB6", "\xE2\x93\x90"},                                // Ⓐ / ⓐ
      {"Caf\xC3\xA9", "CAFE\xCC\x81"},                                 // é composed / E and a combining accent
      {"Stra\xC3\x9F" "e", "STRASSE"},                                 // full folding: ß is ss
      {"\xE1\xBA\xA0\xCC\x82", "\xC3\x82\xCC\xA3"},                    // marks in either order: one character
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},                    // 가 / its two jamo
  };
  std::vector<Note> notes;
  std::vector<std::string> want;
  for (const auto& [first, second] : same) {
    notes.push_back({notes.size() + 1, first});
    notes.push_back({notes.size() + 1, second});
    want.push_back(first + ".md");
    want.push_back(second + " (2).md");
  }
  notes.push_back({notes.size() + 1, "Cafe"});  // differs from Café: not folded together
  want.push_back("Cafe.md");
  EXPECT_EQ(note_file_names(exported(notes)), want);

  auto t = fast_temp_dir();
  auto done = export_to(default_env(), t->file("out"), notes);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->written, notes.size());
  EXPECT_EQ(read_folder(t->file("out")), expected_folder(notes));
}

// --- export ---------------------------------------------------------------------

class ExportTest : public ::testing::Test {
 protected:
  std::unique_ptr<TempDir> tmp = fast_temp_dir();
  const std::string dir = tmp->file("out");
  Env& env = default_env();
};

TEST_F(ExportTest, WritesEachNoteByteForByteDatedAndPrivate) {
  const std::vector<Note> notes = {{3, "First\nline two\n", 1'600'000'000'123}, {9, "x\r\n\xE2\x82\xAC\t", 0}};
  auto done = export_to(env, dir, notes);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->written, 2u);
  EXPECT_EQ(read_folder(dir), (Folder{{"First.md", notes[0].text}, {"x.md", notes[1].text}}));

#ifndef _WIN32  // modes and nanosecond times as Linux keeps them
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/First.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);
  ASSERT_EQ(::stat((dir + "/" + std::string(NOTES_MANIFEST_NAME)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(ExportTest, RepeatedExportRewritesChangedRemovesDeletedAndLeavesTheRestAlone) {
  std::vector<Note> notes = {{1, "Keep me"}, {2, "Edit me"}, {3, "Delete me"}, {4, "Rename me"}};
  ASSERT_TRUE(export_to(env, dir, notes).ok());
  put_file(dir + "/mine.txt", "the user's own file");
#ifndef _WIN32  // the file's identity (inode)
  struct stat kept_before;
  ASSERT_EQ(::stat((dir + "/Keep me.md").c_str(), &kept_before), 0);
#endif

  notes[1].text = "Edit me\nmore";
  notes[1].updated_at += 1000;
  notes.erase(notes.begin() + 2);
  notes[2].text = "Renamed\nbody";  // note 4: its old file goes, a new one comes
  notes.push_back({5, "Brand new"});
  auto again = export_to(env, dir, notes);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->notes, 4u);
  EXPECT_EQ(again->written, 3u);
  EXPECT_EQ(again->removed, 2u);
  Folder want = expected_folder(notes);
  want["mine.txt"] = "the user's own file";
  EXPECT_EQ(read_folder(dir), want);
#ifndef _WIN32
  struct stat kept_after;
  ASSERT_EQ(::stat((dir + "/Keep me.md").c_str(), &kept_after), 0);
  EXPECT_EQ(kept_after.st_ino, kept_before.st_ino) << "an unchanged note's file was rewritten";
#endif

  // Nothing changed: nothing written, not even the manifest.
  const std::string manifest = file_text(dir + "/" + std::string(NOTES_MANIFEST_NAME));
  auto third = export_to(env, dir, notes);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->written + third->removed, 0u);
  EXPECT_EQ(file_text(dir + "/" + std::string(NOTES_MANIFEST_NAME)), manifest);

  // A file of ours the user deleted comes back; an update that kept the text
  // still brings the file's date up to date.
  fs::remove(dir + "/Brand new.md");
  notes[0].updated_at += 5000;
  auto fourth = export_to(env, dir, notes);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->written, 2u);
  EXPECT_EQ(read_folder(dir), want);
}

TEST_F(ExportTest, RefusesBeforeWritingAByte) {
  const std::vector<Note> notes = {{1, "Shopping list"}, {2, "Plans"}};
  const std::string manifest = std::string(NOTES_MANIFEST_NAME);
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> arrange;  // after a first export, unless it says otherwise
    bool first_export;
    std::string message;
  } cases[] = {
      {"a non-empty folder it did not write", [](const std::string& d) { put_file(d + "/diary.md", "mine"); },
       false, "diary.md: the folder is not empty and export-notes did not write it"},
      {"a folder holding only a sub-folder", [](const std::string& d) { fs::create_directories(d + "/photos"); },
       false, "photos: the folder is not empty"},
      {"a file of ours edited", [](const std::string& d) { put_file(d + "/Plans.md", "Plans\nedited"); }, true,
       "Plans.md: changed since export-notes wrote it"},
      {"a file of ours replaced by a folder",
       [](const std::string& d) {
         fs::remove(d + "/Plans.md");
         fs::create_directories(d + "/Plans.md");
       },
       true, "Plans.md: replaced by something that is not a plain file"},
      {"a foreign file where a new note's file goes (case folded)",
       [&](const std::string& d) {
         fs::remove(d + "/Plans.md");
         put_file(d + "/PLANS.md", "someone else's");
         put_file(d + "/" + manifest,
                  "{\"format\":\"marrowlark-notes\",\"version\":1,\"files\":[{\"name\":\"Shopping list.md\","
                  "\"id\":1,\"updated_at\":1700000000000,\"sha256\":\"" +
                      text_digest_hex(as_bytes("Shopping list")) + "\"}]}");
       },
       true, "PLANS.md: not written by export-notes, and a note's file would take its name"},
      {"a damaged manifest", [&](const std::string& d) { put_file(d + "/" + manifest, "{\"format\":"); }, true,
       manifest + ": not a manifest export-notes can read"},
      {"a manifest naming a file outside the folder",
       [&](const std::string& d) {
         put_file(d + "/" + manifest,
                  "{\"format\":\"marrowlark-notes\",\"version\":1,\"files\":[{\"name\":\"../victim.md\","
                  "\"id\":1,\"updated_at\":0,\"sha256\":\"" + std::string(64, '0') + "\"}]}");
       },
       true, manifest + ": not a manifest export-notes can read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = fast_temp_dir();
    const std::string d = t->file("out");
    fs::create_directories(d);
    if (c.first_export) {
      ASSERT_TRUE(export_to(env, d, notes).ok());
    }
    c.arrange(d);
    const Folder before = read_folder(d);
    const std::string manifest_before = file_text(d + "/" + manifest);
    std::vector<Note> changed = notes;
    changed[0].text = "Shopping list\nbread";  // something to write, were it allowed
    changed.push_back({3, "Another"});
    auto refused = export_to(env, d, changed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("refusing to export into " + d + ", nothing was written:\n  ", 0), 0u)
        << refused.error();
    EXPECT_NE(refused.error().find(c.message), std::string::npos) << refused.error();
    EXPECT_EQ(read_folder(d), before);
    EXPECT_EQ(file_text(d + "/" + manifest), manifest_before);
  }
}

// The process dies after every possible number of flushes of an export that
// edits, deletes, renames and adds, with and without losing what was not
// flushed. Whatever is left holds for each name the old content or the new one
// (or nothing), and the next export neither refuses nor loses track: it ends
// with exactly the new folder.
TEST_F(ExportTest, CrashAtEveryFlushLeavesOldOrNewAndTheNextExportFinishes) {
  const std::vector<Note> before = {{1, "Keep"}, {2, "Edit"}, {3, "Delete"}, {4, "Rename"}, {5, "keep two"}};
  const std::vector<Note> after = {{1, "Keep"}, {2, "Edit\nedited"}, {4, "RENAME\nnew title"},
                                   {5, "keep two"}, {6, "New"}, {7, "rename"}};
  const Folder old_files = expected_folder(before), new_files = expected_folder(after);

  int flushes = 0;
  {
    auto t = fast_temp_dir();
    const std::string d = t->file("out");
    ASSERT_TRUE(export_to(env, d, before).ok());
    FaultEnv fault;
    ASSERT_TRUE(export_to(fault, d, after).ok());
    flushes = fault.sync_count();
  }
  ASSERT_GT(flushes, 4);

  enum class Loss { PowerLoss, TornPowerLoss, ProcessCrash };
  for (Loss loss : {Loss::PowerLoss, Loss::TornPowerLoss, Loss::ProcessCrash}) {
    for (int k = 0; k <= flushes; ++k) {
      SCOPED_TRACE("after " + std::to_string(k) + " flushes, loss mode " + std::to_string(int(loss)));
      auto t = fast_temp_dir();
      const std::string d = t->file("out");
      ASSERT_TRUE(export_to(env, d, before).ok());
      FaultEnv fault;
      fault.die_after_syncs(k);
      const bool finished = export_to(fault, d, after).ok();
      EXPECT_EQ(finished, k >= flushes);
      if (loss == Loss::PowerLoss) fault.drop_unsynced();
      if (loss == Loss::TornPowerLoss) fault.tear_unsynced(uint64_t(k));
      if (loss == Loss::ProcessCrash) fault.revive();

      for (const auto& [name, content] : read_folder(d)) {
        if (name.find(".tmp-") != std::string::npos) continue;  // an interrupted write's leftover
        const bool is_old = old_files.contains(name) && old_files.at(name) == content;
        const bool is_new = new_files.contains(name) && new_files.at(name) == content;
        EXPECT_TRUE(is_old || is_new) << name << " holds \"" << content << "\"";
      }
      auto next = export_to(env, d, after);
      ASSERT_TRUE(next.ok()) << next.error();
      EXPECT_EQ(read_folder(d), new_files);
    }
  }
}

// Runs `action` once, as the first temporary file is made (once every check
// is done): someone at work in the folder while the export writes.
class OnFirstTemporary final : public EnvWrapper {
 public:
  OnFirstTemporary(Env& target, std::string dir, std::function<void()> action)
      : EnvWrapper(target), dir_(std::move(dir)), action_(std::move(action)) {}
  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override {
    if (action_ && path.starts_with(dir_) && path.find(".tmp-") != std::string::npos) std::exchange(action_, nullptr)();
    return EnvWrapper::open_file(path);
  }

 private:
  std::string dir_;
  std::function<void()> action_;
};

void append_file(const std::string& path, std::string_view more) {
  std::ofstream(utf8_path(path), std::ios::binary | std::ios::app) << more;
}

// Whatever changes while the export runs is kept and named, the rest is
// finished, and the next export names the file as the user's.
TEST_F(ExportTest, WhatChangesWhileItRunsIsKeptAndNamed) {
  const std::vector<Note> before = {{1, "A"}, {2, "B"}, {3, "C"}};
  struct Case {
    std::string name;
    std::vector<Note> after;
    std::string touched, content;  // the file someone writes meanwhile, and what it then holds
    std::string next_refusal;
  } cases[] = {
      {"an edit of a file about to be replaced", {{1, "A\nnew"}, {2, "B\nnew"}, {3, "C\nnew"}}, "C.md", "C\nmine",
       "C.md: changed since export-notes wrote it"},
      {"an edit of a file about to be removed", {{1, "A\nnew"}, {2, "B"}}, "C.md", "C\nmine",
       "C.md: changed since export-notes wrote it"},
      {"a file made where a new note's file goes", {{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}}, "D.md", "mine",
       "D.md: not written by export-notes, and a note's file would take its name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = fast_temp_dir();
    const std::string d = t->file("out");
    ASSERT_TRUE(export_to(env, d, before).ok());
    OnFirstTemporary meanwhile(env, d, [&] {
      if (c.touched == "C.md") {
        append_file(d + "/C.md", "\nmine");
      } else {
        put_file(d + "/" + c.touched, c.content);
      }
    });
    auto done = export_to(meanwhile, d, c.after);
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_EQ(done->kept.size(), 1u);
    EXPECT_EQ(done->kept[0].name, c.touched);
    EXPECT_EQ(done->kept[0].reason, "changed while export-notes ran");
    Folder want = expected_folder(c.after);
    want[c.touched] = c.content;
    EXPECT_EQ(read_folder(d), want);

    auto next = export_to(env, d, c.after);
    ASSERT_FALSE(next.ok());
    EXPECT_NE(next.error().find(c.next_refusal), std::string::npos) << next.error();
    EXPECT_EQ(read_folder(d), want);
  }
}

// Only the temporary files a run lists in the manifest before making them are
// removed as leftovers; a user's file of that look is theirs.
TEST_F(ExportTest, RemovesOnlyTheTemporaryFilesItListed) {
  std::vector<Note> notes = {{1, "Plans"}, {2, "Other"}};
  ASSERT_TRUE(export_to(env, dir, notes).ok());
  const std::string mine = "Plans.md.tmp-0123456789abcdef";
  put_file(dir + "/" + mine, "mine");
  notes[1].text = "Other\nchanged";
  auto done = export_to(env, dir, notes);
  ASSERT_TRUE(done.ok()) << done.error();
  Folder want = expected_folder(notes);
  want[mine] = "mine";
  EXPECT_EQ(read_folder(dir), want);
}

// --- import ---------------------------------------------------------------------

std::vector<std::string> texts_of(const FolderNotes& found) {
  std::vector<std::string> texts;
  for (const Bytes& b : found.texts) texts.emplace_back(as_chars(b));
  return texts;
}

// Refused path below `dir` -> reason.
std::map<std::string, std::string> refused_of(const FolderNotes& found, const std::string& dir) {
  std::map<std::string, std::string> refused;
  for (const RefusedFile& r : found.refused) refused[r.path.substr(dir.size() + 1)] = r.reason;
  return refused;
}

// An OpenFolder that hands what it lists and opens to `hook` first, and
// wraps the folders it opens alike: a test's way to act between a listing
// and the opens that follow it, or to fail an open.
class HookedFolder final : public OpenFolder {
 public:
  using Hook = std::function<std::optional<IoError>(const std::string& event, const std::string& path)>;
  HookedFolder(std::unique_ptr<OpenFolder> target, std::string path, Hook hook)
      : target_(std::move(target)), path_(std::move(path)), hook_(std::move(hook)) {}
  IoResult<std::vector<DirEntry>> list() override {
    auto listed = target_->list();
    if (auto e = hook_("listed", path_)) return *e;
    return listed;
  }
  IoResult<OpenedEntry> open_entry(const std::string& name) override {
    const std::string path = path_ + "/" + name;
    if (auto e = hook_("open", path)) return *e;
    ML_ASSIGN_OR_RETURN(OpenedEntry entry, target_->open_entry(name));
    if (entry.folder) entry.folder = std::make_unique<HookedFolder>(std::move(entry.folder), path, hook_);
    return entry;
  }

 private:
  std::unique_ptr<OpenFolder> target_;
  std::string path_;
  Hook hook_;
};

class HookedEnv final : public EnvWrapper {
 public:
  explicit HookedEnv(HookedFolder::Hook hook) : EnvWrapper(default_env()), hook_(std::move(hook)) {}
  IoResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(std::unique_ptr<OpenFolder> folder, EnvWrapper::open_folder(path));
    return std::unique_ptr<OpenFolder>(new HookedFolder(std::move(folder), path, hook_));
  }

 private:
  HookedFolder::Hook hook_;
};

// Symbolic links, a FIFO and POSIX error texts: Linux only.
#ifndef _WIN32
// An Env on which one path cannot be opened.
HookedEnv unreadable_env(const std::string& unreadable) {
  return HookedEnv([unreadable](const std::string& event, const std::string& path) -> std::optional<IoError> {
    if (event == "open" && path == unreadable) return IoError::from_os(EACCES);
    return std::nullopt;
  });
}

TEST(ImportWalk, TakesNoteFilesRefusesTheBadOnesAndFollowsNoLink) {
  TempDir t;
  const std::string d = t.file("in"), outside = t.file("outside");
  put_file(d + "/b.md", "bee");
  put_file(d + "/a.txt", "ay");
  put_file(d + "/UPPER.MD", "upper");
  put_file(d + "/empty.md", "");
  put_file(d + "/sub/deeper/c.md", "see");
  put_file(d + "/sub/copy.md", "bee");      // a second file with a text already brought
  put_file(d + "/known.md", "already a note");
  put_file(d + "/photo.png", "\x89PNG");
  put_file(d + "/.hidden.md", "hidden");
  put_file(d + "/.git/config.md", "hidden folder");
  // A long note is taken; the bound is the payload limit, inclusive: files
  // of that length and one byte more, sparse (zeros, refused for them when
  // read whole), so the test writes almost nothing.
  const std::string long_text(size_t(1) << 20, 'm');
  put_file(d + "/long.md", long_text);
  put_file(d + "/at-limit.md", "");
  fs::resize_file(d + "/at-limit.md", MAX_PAYLOAD_LEN);
  put_file(d + "/over-limit.md", "");
  fs::resize_file(d + "/over-limit.md", MAX_PAYLOAD_LEN + 1);
  put_file(d + "/latin1.md", "caf\xE9");
  put_file(d + "/nul.txt", std::string("a\0b", 3));
  put_file(d + "/locked.md", "cannot read");
  put_file(outside + "/secret.md", "outside the folder");
  fs::create_symlink(outside + "/secret.md", d + "/link.md");
  fs::create_directory_symlink(outside, d + "/linked-folder");
  ::mkfifo((d + "/pipe.md").c_str(), 0600);

  HookedEnv env = unreadable_env(d + "/locked.md");
  std::unordered_set<std::string> present{text_digest(as_bytes("already a note"))};
  auto found = read_notes_folder(env, d, present);
  ASSERT_TRUE(found.ok()) << found.error();

  EXPECT_EQ(texts_of(*found), (std::vector<std::string>{"upper", "ay", "bee", "", long_text, "see"}));
  EXPECT_EQ(found->already_present, 2u);
  EXPECT_EQ(refused_of(*found, d), (std::map<std::string, std::string>{
                         {"latin1.md", "not UTF-8 (incomplete utf-8 byte sequence from index 3)"},
                         {"link.md", "a symbolic link, not followed"},
                         {"locked.md", "unreadable: Permission denied (os error 13)"},
                         {"at-limit.md", "holds NUL bytes"},
                         {"nul.txt", "holds NUL bytes"},
                         {"over-limit.md", "longer than 67108864 bytes, the longest a note can be"},
                         {"pipe.md", "not a plain file"},
                     }));
  EXPECT_EQ(found->links, std::vector<std::string>{d + "/linked-folder"});

  auto missing = read_notes_folder(env, t.file("nope"), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("import-notes: cannot read folder " + t.file("nope") + ": ", 0), 0u);
}

// What is swapped in between the listing of a folder and the opening of its
// entries is judged by what it is then: a link is not followed, a pipe is not
// waited on (the walk would hang for good), for the import and for the
// export's reading back of its own files alike.
TEST(ImportWalk, WhatIsSwappedInAfterTheListingIsNotFollowed) {
  TempDir t;
  const std::string d = t.file("in"), outside = t.file("outside");
  put_file(outside + "/secret.md", "outside the folder");
  put_file(outside + "/deep/secret.md", "outside too");
  put_file(d + "/aaa.md", "kept");
  put_file(d + "/sub/inner.md", "inner");
  put_file(d + "/yyy.md", "to be a pipe");
  put_file(d + "/zzz.md", "to be a link");
  const auto swap = [&] {
    fs::remove(d + "/zzz.md");
    fs::create_symlink(outside + "/secret.md", d + "/zzz.md");
    fs::remove(d + "/yyy.md");
    ASSERT_EQ(::mkfifo((d + "/yyy.md").c_str(), 0600), 0);
    fs::remove_all(d + "/sub");
    fs::create_directory_symlink(outside + "/deep", d + "/sub");
  };
  HookedEnv env([&](const std::string& event, const std::string& path) -> std::optional<IoError> {
    if (event == "listed" && path == d) swap();
    return std::nullopt;
  });
  auto found = read_notes_folder(env, d, {});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(texts_of(*found), std::vector<std::string>{"kept"});
  EXPECT_EQ(refused_of(*found, d), (std::map<std::string, std::string>{{"yyy.md", "not a plain file"},
                                                                      {"zzz.md", "a symbolic link, not followed"}}));
  EXPECT_EQ(found->links, std::vector<std::string>{d + "/sub"});

  // The export reads its own files back the same way.
  const std::string out = t.file("out");
  ASSERT_TRUE(export_to(default_env(), out, {{1, "Plans"}, {2, "Other"}}).ok());
  HookedEnv swapping([&](const std::string& event, const std::string& path) -> std::optional<IoError> {
    if (event == "listed" && path == out) {
      fs::remove(out + "/Plans.md");
      ::mkfifo((out + "/Plans.md").c_str(), 0600);
      fs::remove(out + "/Other.md");
      fs::create_symlink(outside + "/secret.md", out + "/Other.md");
    }
    return std::nullopt;
  });
  auto refused_export = export_to(swapping, out, {{1, "Plans\nnew"}, {2, "Other\nnew"}});
  ASSERT_FALSE(refused_export.ok());
  EXPECT_NE(refused_export.error().find("Plans.md: replaced by something that is not a plain file"),
            std::string::npos)
      << refused_export.error();
  EXPECT_NE(refused_export.error().find("Other.md: replaced by something that is not a plain file"),
            std::string::npos)
      << refused_export.error();
}
#endif

// Byte-order marks: UTF-8's is dropped (from the text, and so from the
// name), UTF-16's refuses the file for what it is.
TEST(ImportWalk, ByteOrderMarks) {
  TempDir t;
  const std::string d = t.file("in");
  put_file(d + "/bom.md", "\xEF\xBB\xBF# Title\nbody");
  put_file(d + "/le.txt", std::string("\xFF\xFEh\0i\0", 6));
  put_file(d + "/be.txt", std::string("\xFE\xFF\0h\0i", 6));
  auto found = read_notes_folder(default_env(), d, {});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(texts_of(*found), std::vector<std::string>{"# Title\nbody"});
  EXPECT_EQ(note_name_stem(found->texts[0], 1), "Title");
  EXPECT_EQ(note_name_stem(as_bytes(std::string_view("\xEF\xBB\xBF# Title")), 1), "Title");
  const std::string utf16 = "UTF-16, not UTF-8 (save it as UTF-8)";
  EXPECT_EQ(refused_of(*found, d), (std::map<std::string, std::string>{{"be.txt", utf16}, {"le.txt", utf16}}));
}

// A file manager's leftovers are no user's writing: a first export goes ahead.
TEST_F(ExportTest, AFileManagersLeftoversDoNotMakeAFolderForeign) {
  put_file(dir + "/desktop.ini", "[.ShellClassInfo]");
  put_file(dir + "/Thumbs.db", "thumbs");
  auto done = export_to(env, dir, {{1, "Plans"}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_folder(dir),
            (Folder{{"desktop.ini", "[.ShellClassInfo]"}, {"Thumbs.db", "thumbs"}, {"Plans.md", "Plans"}}));
}

#ifdef _WIN32
// Windows' own ways: "\\?\" folders, hidden files, files another program holds.
TEST(WindowsFolders, LongFormHiddenFilesAndFilesInUse) {
  TempDir t;
  const std::wstring absolute = fs::absolute(utf8_path(t.path())).make_preferred().wstring();
  const std::string long_form = "\\\\?\\" + utf8_name(fs::path(absolute));
  Env& env = default_env();

  const std::string out = long_form + "\\out";
  auto exported = export_to(env, out, {{1, "Plans"}, {2, "Other"}});
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(read_folder(t.file("out")), (Folder{{"Other.md", "Other"}, {"Plans.md", "Plans"}}));
  auto again = export_to(env, out, {{1, "Plans\nnew"}, {2, "Other"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->written, 1u);

  const std::string in = t.file("in");
  put_file(in + "/seen.md", "seen");
  put_file(in + "/hidden.md", "hidden");
  put_file(in + "/held.md", "held");
  ASSERT_TRUE(::SetFileAttributesW(utf8_path(in + "/hidden.md").c_str(), FILE_ATTRIBUTE_HIDDEN));
  const HANDLE held = ::CreateFileW(utf8_path(in + "/held.md").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto found = read_notes_folder(env, long_form + "\\in", {});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(texts_of(*found), std::vector<std::string>{"seen"});
  ASSERT_EQ(found->refused.size(), 1u);
  EXPECT_EQ(found->refused[0].path, long_form + "\\in\\held.md");
  EXPECT_EQ(found->refused[0].reason.rfind("in use by another program: ", 0), 0u) << found->refused[0].reason;

  // The export names a file of its own that another program holds, and writes nothing.
  const HANDLE held_out = ::CreateFileW(utf8_path(t.file("out/Other.md")).c_str(), GENERIC_READ, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held_out, INVALID_HANDLE_VALUE);
  auto refused = export_to(env, out, {{1, "Plans\nnewer"}, {2, "Other\nnewer"}});
  ::CloseHandle(held_out);
  ::CloseHandle(held);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Other.md: in use by another program"), std::string::npos) << refused.error();
  EXPECT_EQ(file_text(t.file("out/Plans.md")), "Plans\nnew");
}
#endif

// --- the commands through marrowlark-cli ----------------------------------------------

class NotesCliTest : public ::testing::Test {
 protected:
  struct Run {
    int status;
    std::string out, err;
  };
  Run run(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    int status = run_cli(args, state, env, in, out, err);
    return {status, out.str(), err.str()};
  }
  void SetUp() override { env.set_var("MARROWLARK_PASSPHRASE", "Zebra-Quartz-91"); }
  void put(const std::string& db, const std::string& text) {
    nlohmann::json args{{"collection", "notes"}, {"payload", text}};
    ASSERT_EQ(run({"--db", db, "put", args.dump()}).status, 0);
  }
  std::multiset<std::string> texts(const std::string& db) {
    Run r = run({"--db", db, "list", R"({"collection": "notes"})"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> s;
    for (const auto& rec : nlohmann::json::parse(r.out)) s.insert(rec["payload"].get<std::string>());
    return s;
  }
  // The contents of every note file below `dir`.
  std::multiset<std::string> contents(const std::string& dir) {
    std::multiset<std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename() != NOTES_MANIFEST_NAME) s.insert(file_text(e.path()));
    return s;
  }

  TempDir tmp;
  testing::DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
};

TEST_F(NotesCliTest, ExportThenImportIntoAFreshDatabaseGivesTheSameTexts) {
  put("a", "Groceries\nmilk");
  put("a", "# Plans\n\n- go");
  put("a", "Groceries\nmilk");  // the same text twice: one file each, one note back
  put("a", "trip: 3/4?");
  put("a", "");
  ASSERT_EQ(run({"--db", "a", "delete", R"({"id": 4})"}).status, 0);
  const std::string out = tmp.file("out");
  Run exported = run({"--db", "a", "export-notes", out});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported 4 note(s) to " + out + ": 4 written, 0 unchanged, 0 removed\n");

  Run imported = run({"--db", "b", "import-notes", out});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "added 3, skipped 1 already present, refused 0\n");
  // "b" is new: any passphrase would open it, and that is said.
  EXPECT_EQ(imported.err,
            "marrowlark-cli: warning: the database b holds no notes, so it accepts any passphrase; the first note "
            "saved keeps this one\n");
  const std::multiset<std::string> a = texts("a"), b = texts("b");
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()), std::set<std::string>(b.begin(), b.end()));

  // Again: nothing new.
  Run twice = run({"--db", "b", "import-notes", out});
  EXPECT_EQ(twice.out, "added 0, skipped 4 already present, refused 0\n");
  EXPECT_EQ(texts("b"), b);
}

TEST_F(NotesCliTest, ImportThenExportGivesBackTheSameContents) {
  const std::string in = tmp.file("in"), out = tmp.file("out");
  put_file(in + "/one.md", "# One\r\nwith CRLF\r\n");
  put_file(in + "/notes/two.txt", "two \xE2\x9C\x93");
#ifdef _WIN32
  put_file(in + "/notes/con-note.md", "CON\n");  // Windows has no file "con.md": CON is its console
#else
  put_file(in + "/notes/con.md", "CON\n");  // a name unsafe on Windows
#endif
  put_file(in + "/bad.md", "\xFF");
  put("c", "existing");
  Run imported = run({"--db", "c", "import-notes", in});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "added 3, skipped 0 already present, refused 1\n");
  EXPECT_EQ(imported.err, "refused " + in + "/bad.md: not UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)\n");
  // New notes take ids after the existing ones, as put does.
  Run got = run({"--db", "c", "get", R"({"id": 4})"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(nlohmann::json::parse(got.out)["payload"], "two \xE2\x9C\x93");

  ASSERT_EQ(run({"--db", "c", "export-notes", out}).status, 0);
  std::multiset<std::string> want = contents(in);
  want.erase("\xFF");
  want.insert("existing");
  EXPECT_EQ(contents(out), want);
  EXPECT_TRUE(fs::exists(out + "/_CON.md"));
}

// A stream that takes nothing: standard output on a full disk.
class FullStreamBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The summary is the answer: when it cannot be written the command failed,
// as every other command does; and a database open elsewhere says so.
TEST_F(NotesCliTest, LostOutputAndADatabaseOpenElsewhereFail) {
  put("f", "Groceries");
  put_file(tmp.file("in/one.md"), "one");
  for (const auto& [command, folder] : {std::pair{"export-notes", "out"}, std::pair{"import-notes", "in"}}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> args = {"--db", "f", command, tmp.file(folder)};
    FullStreamBuf full;
    std::ostream out(&full);
    std::ostringstream err;
    std::istringstream in;
    EXPECT_EQ(run_cli(args, state, env, in, out, err), 1);
    EXPECT_NE(err.str().find("failed to write to standard output"), std::string::npos) << err.str();
  }

  ASSERT_TRUE(dispatch(state, env, "close_db", nlohmann::json::object()).ok());
  AppState window{ml::testing::cheap_kdf()};
  ASSERT_TRUE(dispatch(window, env, "open_db", nlohmann::json{{"name", "f"}, {"passphrase", "Zebra-Quartz-91"}}).ok());
  for (const char* command : {"export-notes", "import-notes"}) {
    AppState cli{ml::testing::cheap_kdf()};
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(run_cli({"--db", "f", command, tmp.file("in")}, cli, env, in, out, err), 1);
    const std::string said = "database is open in another marrowlark (the window or a CLI): ";
    EXPECT_EQ(err.str().rfind(said, 0), 0u) << err.str();
#ifndef _WIN32
    EXPECT_EQ(err.str(), said + "Resource temporarily unavailable (os error 11)\n");
#endif
  }
  // Any other failure to open is told as it is.
  const std::string denied = "I/O error: failed to lock /d/f.ml.lock: " + IoError::from_os(EACCES).to_string();
  EXPECT_EQ(notes_files_open_failure(denied), denied);
}

// The command names what it kept and does not claim success.
TEST_F(NotesCliTest, AFileEditedWhileTheExportRunsIsNamedAndTheExitSaysSo) {
  put("g", "Plans");
  put("g", "Other");
  const std::string out = tmp.file("out");
  ASSERT_EQ(run({"--db", "g", "export-notes", out}).status, 0);
  ASSERT_EQ(run({"--db", "g", "update", R"({"id": 1, "payload": "Plans\nnew"})"}).status, 0);
  ASSERT_EQ(run({"--db", "g", "update", R"({"id": 2, "payload": "Other\nnew"})"}).status, 0);
  OnFirstTemporary meanwhile(env, out, [&] { append_file(out + "/Other.md", "\nmine"); });
  std::istringstream in;
  std::ostringstream said, err;
  EXPECT_EQ(run_cli({"--db", "g", "export-notes", out}, state, meanwhile, in, said, err), 1);
  EXPECT_EQ(err.str(), "kept " + out + "/Other.md: changed while export-notes ran, so it was left as it is\n");
  EXPECT_EQ(said.str(), "exported 2 note(s) to " + out + ": 1 written, 0 unchanged, 0 removed, 1 kept\n");
  EXPECT_EQ(file_text(out + "/Other.md"), "Other\nmine");
  EXPECT_EQ(file_text(out + "/Plans.md"), "Plans\nnew");
}

TEST_F(NotesCliTest, UsageAndRefusalsAreReported) {
  EXPECT_EQ(run({"export-notes", tmp.file("x")}).status, 2);
  EXPECT_EQ(run({"--db", "d", "import-notes"}).status, 2);
  put_file(tmp.file("full/file.md"), "mine");
  put("d", "a note");
  Run refused = run({"--db", "d", "export-notes", tmp.file("full")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("refusing to export into " + tmp.file("full") + ", nothing was written:", 0), 0u)
      << refused.err;
  Run missing = run({"--db", "d", "import-notes", tmp.file("nope")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(texts("d").size(), 1u);  // the note put above, and nothing more
}

}  // namespace
}  // namespace ml::desktop
