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
//   in pieces  {"parts":[P,n],"ok":[…]}  then pieces 1…n-1, each [e,…]
//              {"parts":[P,n],"ok":"…"}  then pieces 1…n-1, each "…"
//     A whole reply the page can take in pieces (an array or a string): the
//     head holds the first elements or characters, the page asks for the
//     other pieces at once ("part" P k) and parses each as it comes, while
//     this side is still making and sending the next ones; the value is the
//     concatenation of the pieces' arrays or strings. The window's main thread
//     sends each piece on its own turn, so that a short reply never waits
//     behind all of them.
//   Any of them may end in ,"carry":{"id":N,"keep":[…]}: the page keeps this
//   reply's value as reply N (when "id" is there) and drops every kept reply
//   not in "keep".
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
    // A whole reply of at least twice piece_bytes goes in pieces (when
    // the page can take them): a head of about first_piece_bytes, then pieces
    // of about piece_bytes, at most max_pieces in all.
    size_t first_piece_bytes = 128 * 1024;
    size_t piece_bytes = 1536 * 1024;
    size_t max_pieces = 8;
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
  // `in_pieces`: the page can take a reply in pieces; when the answer is the
  // head of one, next_piece() gives the others.
  std::string carry(std::string reply, std::span<const uint64_t> page_has, uint64_t db_generation,
                    bool in_pieces = false);
  // The same, asking `give_way` now and then while it cuts the reply: when it
  // says yes, nothing kept changes, `reply` is left as it was and the answer
  // is empty; the caller carries the reply again later.
  std::optional<std::string> carry(std::string& reply, std::span<const uint64_t> page_has, uint64_t db_generation,
                                   const std::function<bool()>& give_way, bool in_pieces = false);

  // A piece of the reply carried last, after its head: `index` of `count`
  // pieces of reply `set`.
  struct Piece {
    uint64_t set;
    size_t index;
    size_t count;
    std::string wire;
  };
  // The head's set and piece count, when the last carry answered with one.
  std::optional<Piece> pieces_announced() const;
  // The next piece of the reply carried last, in order, or nothing once all
  // are made. Made from the kept reply: call before carrying another.
  std::optional<Piece> next_piece();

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
  std::string head_of_pieces(const Kept& fresh);
  void append_piece(std::string& out, const Kept& kept, size_t index) const;
  void keep(Kept fresh);
  void drop_all();
  static void wipe(Kept& kept);

  Limits limits_;
  std::list<Kept> kept_;  // most recently used first
  uint64_t next_id_ = 1;
  uint64_t generation_ = 0;
  bool page_told_ = true;  // whether the page knows the current kept set
  // The pieces of the reply carried last: the kept reply they come from and
  // each piece's first unit (the last entry: the end).
  struct Pieces {
    uint64_t set = 0;
    std::vector<size_t> first_units;
    size_t next = 0;
  };
  Pieces pieces_;
};

// The pieces that follow heads sent to the page, until the page has asked for
// each: on the main thread only. A piece is given once and then forgotten; a
// piece made before the database changed is never given after. What is held
// is plaintext: wiped when given, dropped or at the end.
class ReplyParts {
 public:
  using Answer = std::function<void(std::string wire)>;
  ReplyParts() : ReplyParts(4) {}
  explicit ReplyParts(size_t max_sets) : max_sets_(max_sets) {}
  ~ReplyParts();
  ReplyParts(const ReplyParts&) = delete;
  ReplyParts& operator=(const ReplyParts&) = delete;

  // A head announcing `count` pieces of `set`, made while the database was at
  // `generation`, is about to go to the page. Sets beyond the newest max_sets
  // are dropped, and so are sets of another generation.
  void announce(uint64_t set, size_t count, uint64_t generation);
  // Piece `index` of `set` is made: given now to the page if it asked for it.
  void put(uint64_t set, size_t index, std::string wire);
  // The page asks for piece `index` of `set`, the database being at
  // `generation`: answered now, once the piece is made, or at once with an
  // error when there is no such piece to give.
  void ask(uint64_t set, size_t index, uint64_t generation, const Answer& answer);
  // A reply made while the database was at `generation` goes to the page:
  // pieces of another are dropped (after a lock, none stays behind).
  void keep_only(uint64_t generation);
  // A piece given for a reply made at `generation`, about to go to the page
  // later: when a reply of another generation has gone out since (a lock was
  // answered), it is wiped and becomes the refusal, so that no text of a
  // locked database reaches the page after the lock's answer.
  void refuse_if_outlived(uint64_t generation, std::string& wire) const;

  size_t held_sets() const { return sets_.size(); }

 private:
  struct Set {
    uint64_t id;
    uint64_t generation;
    std::vector<std::string> wires;
    std::vector<uint8_t> state;  // per piece: 0 not made, 1 made, 2 asked for, 3 given
    std::vector<Answer> waiting;
  };
  void drop(std::list<Set>::iterator it);

  size_t max_sets_;
  std::list<Set> sets_;  // newest first
  uint64_t generation_ = 0;  // of the last reply that went to the page
};

// What the page is answered when a piece it asks for cannot be given.
inline constexpr std::string_view kPartGone = "the rest of this reply is no longer available";

// "7 3": set 7, piece 3, as the page asks for a piece; false when malformed.
bool parse_part_request(std::string_view body, uint64_t& set, size_t& index);


// `text` (JSON) with every character beyond ASCII written as a \u escape,
// unless that would grow it by more than half.
std::string ascii_wire(std::string text);

// The ids of "have=3,7": the kept replies a request says the page holds. A
// malformed list counts as none (the reply then goes whole).
std::vector<uint64_t> parse_kept_ids(std::string_view list);

}  // namespace ml::desktop::shell
