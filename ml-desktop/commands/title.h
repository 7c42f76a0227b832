// A note's title as the page's list shows it: up to four words of its first
// non-blank line. The same rule as the page's noteTitle (ui/text.js); both are
// held to one table of cases (ui/title_cases.json).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "storage/record.h"

namespace ml::desktop {

// `payload` is read as UTF-8, ill-formed sequences replaced as the answers
// replace them. "(empty)" when no word is found.
std::string note_title(ByteView payload);

// The titles of the open database's records, each made once while the
// database does not change: a search as you type asks for the same notes'
// summaries again and again, and a title costs more than the rest of its
// summary. Any change (Database::changes moving) drops them all. Titles are
// the notes' first words: wiped when dropped.
class TitleCache {
 public:
  TitleCache() = default;
  ~TitleCache() { clear(); }
  TitleCache(const TitleCache&) = delete;
  TitleCache& operator=(const TitleCache&) = delete;

  // note_title(record.payload), for a database at change count `changes`.
  const std::string& title(uint64_t changes, const Record& record);
  void clear();

 private:
  uint64_t changes_ = 0;
  std::unordered_map<uint64_t, std::string> titles_;
};

}  // namespace ml::desktop
