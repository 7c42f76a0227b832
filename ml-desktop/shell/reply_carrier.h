// ReplyCarrier: how the window's large replies travel to the page. A listing
// of 10,000 notes is a reply of about 10 MB, and carrying that much from this
// process to the page's costs the main threads of both a few hundred
// milliseconds, whatever the reply holds; the page's JSON.parse of it costs
// about a hundred more. Most large replies repeat much of an earlier one: the
// list after a save differs from the list before it by one note, a search's
// hits are notes of the list, the status panel's export differs from its last
// one by a timestamp and the notes saved since.
//
// So the carrier keeps the last few large replies it sent (their texts: what
// the page rebuilt from them is what it holds) and sends a new one as a delta
// against those the page says it still has: runs copied from them and the
// pieces that are new. A reply that is a JSON array is cut at its elements (the
// page copies the very elements it parsed before, so it parses only the new
// ones); a reply that is a JSON string is cut into pieces of about 2 KiB at
// places its content chooses, so an edit moves no cut but its own. A piece
// matches only a piece of the same bytes: the delta rebuilds exactly the value
// the full reply would give.
//
// Wire forms (the bridge's own; what the commands answer is untouched):
//   full reply   {"ok":…}  or  {"error":"…"}
//   delta        {"delta":{"kind":"array"|"string","runs":[b,s,n,…],"parts":[…]}}
//     runs: triples; b > 0 copies n elements (array) or n UTF-16 code units
//     (string) of kept reply b from index s; b = 0 takes the next n parts.
//   Either may end in ,"carry":{"id":N,"keep":[…]}: the page keeps this reply's
//   value as reply N (when "id" is there) and drops every kept reply not in
//   "keep".
// Kept replies hold plaintext: they are wiped when dropped, when the open
// database changes (locking, unlocking another) and when the carrier goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ml::desktop::shell {

class ReplyCarrier {
 public:
  struct Limits {
    size_t min_reply_bytes = 64 * 1024;        // smaller replies go as they are
    size_t max_kept_replies = 4;
    size_t max_kept_bytes = 256 * 1024 * 1024;  // all kept replies together
  };

  ReplyCarrier() : ReplyCarrier(Limits{}) {}
  explicit ReplyCarrier(Limits limits) : limits_(limits) {}
  ~ReplyCarrier() { drop_all(); }
  ReplyCarrier(const ReplyCarrier&) = delete;
  ReplyCarrier& operator=(const ReplyCarrier&) = delete;

  // The wire text to send for `reply`, a reply line as the commands write it.
  // `page_has`: the kept replies the page said it holds when it sent the
  // request. `db_generation` changes whenever the open database does; kept
  // replies never outlive their database.
  std::string carry(std::string reply, std::span<const uint64_t> page_has, uint64_t db_generation);
  // The same, asking `give_way` now and then while it cuts the reply: when it
  // says yes, nothing kept changes, `reply` is left as it was and the answer
  // is empty; the caller carries the reply again later.
  std::optional<std::string> carry(std::string& reply, std::span<const uint64_t> page_has, uint64_t db_generation,
                                   const std::function<bool()>& give_way);

  size_t kept_count() const { return kept_.size(); }

  // A piece of a reply: its bytes in the reply's text, and what it is to the
  // page (one element, or `units` UTF-16 code units of a string).
  struct Unit {
    size_t offset;
    size_t size;
    size_t units;
    uint64_t hash;
  };
  enum class Kind { Array, String };
  // Cuts a reply's value (the text between {"ok": and the closing brace) into
  // its units; false when it is neither an array nor a string.
  static bool cut(std::string_view value, Kind& kind, std::vector<Unit>& units, const std::function<bool()>& give_way,
                  bool& gave_way);

 private:
  struct Kept {
    uint64_t id;
    Kind kind;
    std::string text;  // the reply's value
    std::vector<Unit> units;
    std::vector<size_t> starts;  // for strings: each unit's first code unit
  };

  std::string delta(const Kept& fresh, std::span<const uint64_t> page_has);
  void keep(Kept fresh);
  void drop_all();
  static void wipe(Kept& kept);

  Limits limits_;
  std::list<Kept> kept_;  // most recently used first
  uint64_t next_id_ = 1;
  uint64_t generation_ = 0;
  bool page_told_ = true;  // whether the page knows the current kept set
};

// `text` (JSON) with every character beyond ASCII written as a \u escape,
// unless that would grow it by more than half.
std::string ascii_wire(std::string text);

// The ids of "have=3,7": the kept replies a request says the page holds. A
// malformed list counts as none (the reply then goes whole).
std::vector<uint64_t> parse_kept_ids(std::string_view list);

}  // namespace ml::desktop::shell
