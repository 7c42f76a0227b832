// The carrier's cutting, matching and wire writing.
#include "ml-desktop/shell/reply_carrier.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ml-desktop/commands/request.h"

namespace ml::desktop::shell {
namespace {

constexpr std::string_view kOkHead = "{\"ok\":";
// A wire of pure ASCII becomes a one-byte-per-character string on the page's
// side; one character beyond it makes the whole text two bytes per character,
// which costs its carrying and its parsing several times over.
constexpr size_t kAsciiFrom = 16 * 1024;
constexpr size_t kNone = std::string_view::npos;

// String pieces: a cut falls where the rolling hash has its top 11 bits clear
// (about every 2 KiB), never within 256 bytes of the last cut, and at the
// latest after 16 KiB. The top bits are the ones that depend on the last 64
// bytes; the low ones see only the last few.
constexpr size_t kMinPiece = 256;
constexpr size_t kMaxPiece = 16 * 1024;
constexpr uint64_t kCutMask = ~uint64_t{0} << (64 - 11);

// The rolling hash's table: fixed pseudo-random values, the same in every run.
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> table{};
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& v : table) {
    x += 0x9E3779B97F4A7C15u;  // splitmix64
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    v = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = make_gear();

uint64_t hash_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// The first quote or backslash in [p, end), or end. Payloads are most of a
// listing's bytes, so they are looked through 16 bytes at a time.
const char* find_quote_or_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
    if (mask != 0) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// The index just past the string starting at `i` (its opening quote).
size_t skip_string(std::string_view t, size_t i) {
  const char* p = t.data() + i + 1;
  const char* const end = t.data() + t.size();
  while (p < end) {
    p = find_quote_or_escape(p, end);
    if (p >= end) return kNone;
    if (*p == '"') return size_t(p - t.data()) + 1;
    p += 2;
  }
  return kNone;
}

// The index just past the value starting at `i`, for compact JSON.
size_t skip_value(std::string_view t, size_t i) {
  if (i >= t.size()) return kNone;
  const char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = skip_string(t, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

// How often a cut asks whether to give way: every this many bytes of text.
constexpr size_t kGiveWayEvery = 256 * 1024;

bool cut_array(std::string_view t, std::vector<ReplyCarrier::Unit>& units, const std::function<bool()>& give_way,
               bool& gave_way) {
  if (t.size() < 2 || t.back() != ']') return false;
  size_t i = 1;
  if (t[i] == ']') return i + 1 == t.size();
  size_t next_check = kGiveWayEvery;
  for (;;) {
    if (i >= next_check) {
      next_check = i + kGiveWayEvery;
      if (give_way && give_way()) return !(gave_way = true);
    }
    const size_t end = skip_value(t, i);
    if (end == kNone || end == i || end >= t.size()) return false;
    units.push_back({i, end - i, 1, hash_of(t.substr(i, end - i))});
    if (t[end] == ']') return end + 1 == t.size();
    if (t[end] != ',') return false;
    i = end + 1;
  }
}

bool cut_string(std::string_view t, std::vector<ReplyCarrier::Unit>& units, const std::function<bool()>& give_way,
                bool& gave_way) {
  if (t.size() < 2 || t.back() != '"') return false;
  size_t next_check = kGiveWayEvery;
  const auto* const data = reinterpret_cast<const unsigned char*>(t.data());
  const size_t end = t.size() - 1;
  size_t start = 1;
  size_t code_units = 0;
  uint64_t h = 0;
  size_t i = 1;
  while (i < end) {
    const unsigned c = data[i];
    if (c < 0x80 && c != '\\') {  // most of the text
      h = (h << 1) + kGear[c];
      ++i;
      ++code_units;
    } else {
      size_t len = 1;
      if (c == '\\') {
        if (i + 1 >= end) return false;
        len = data[i + 1] == 'u' ? 6 : 2;
      } else {
        if (c < 0xC0) return false;  // a continuation byte where a character starts
        len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (c >= 0xF0) ++code_units;  // beyond the BMP: a surrogate pair
      }
      if (i + len > end) return false;
      for (size_t k = i; k < i + len; ++k) h = (h << 1) + kGear[data[k]];
      i += len;
      ++code_units;
    }
    if (i >= next_check) {
      next_check = i + kGiveWayEvery;
      if (give_way && give_way()) return !(gave_way = true);
    }
    const size_t size = i - start;
    if (size >= kMinPiece && ((h & kCutMask) == 0 || size >= kMaxPiece || i == end)) {
      units.push_back({start, size, code_units, hash_of(t.substr(start, size))});
      start = i;
      code_units = 0;
    }
  }
  if (start < end) units.push_back({start, end - start, code_units, hash_of(t.substr(start, end - start))});
  return true;
}

void append_number(std::string& out, uint64_t n) { out += std::to_string(n); }

// The first byte at or past `p` that is not ASCII, or end.
const char* find_beyond_ascii(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
#endif
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

void append_escape(std::string& out, uint32_t code_unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e[6] = {'\\', 'u', kHex[(code_unit >> 12) & 0xF], kHex[(code_unit >> 8) & 0xF], kHex[(code_unit >> 4) & 0xF],
                     kHex[code_unit & 0xF]};
  out.append(e, 6);
}

// `text` with every character beyond ASCII escaped, or nothing when it has
// none or would grow by more than half.
std::optional<std::string> escaped_beyond_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* next = find_beyond_ascii(p, end);
  if (next == end) return std::nullopt;
  // Each character beyond ASCII grows to one or two six-byte escapes.
  size_t grown = text.size();
  for (const char* q = next; q < end; q = find_beyond_ascii(q + 1, end)) {
    const auto c = static_cast<unsigned char>(*q);
    if (c >= 0xF0) grown += 8;
    else if (c >= 0xE0) grown += 3;
    else if (c >= 0xC0) grown += 4;
  }
  if (grown > text.size() + text.size() / 2) return std::nullopt;  // mostly beyond ASCII: as it is
  std::string out;
  out.reserve(grown);
  while (p < end) {
    out.append(p, size_t(next - p));
    if (next == end) break;
    const auto c = static_cast<unsigned char>(*next);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool whole = len > 1 && size_t(end - next) >= len;
    for (size_t k = 1; whole && k < len; ++k) {
      const auto b = static_cast<unsigned char>(next[k]);
      whole = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (!whole) {  // not a character: left as it is (the writers never make one)
      out += *next;
      p = next + 1;
    } else {
      if (cp >= 0x10000) {
        append_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        append_escape(out, cp);
      }
      p = next + len;
    }
    next = find_beyond_ascii(p, end);
  }
  return out;
}

}  // namespace

std::string ascii_wire(std::string text) {
  std::optional<std::string> escaped = escaped_beyond_ascii(text);
  if (!escaped) return text;
  wipe_string(text);
  return *std::move(escaped);
}

bool ReplyCarrier::cut(std::string_view value, Kind& kind, std::vector<Unit>& units,
                       const std::function<bool()>& give_way, bool& gave_way) {
  units.clear();
  gave_way = false;
  if (value.empty()) return false;
  if (value.front() == '[') {
    kind = Kind::Array;
    return cut_array(value, units, give_way, gave_way);
  }
  if (value.front() == '"') {
    kind = Kind::String;
    return cut_string(value, units, give_way, gave_way);
  }
  return false;
}

void ReplyCarrier::wipe(Kept& kept) { wipe_string(kept.text); }

void ReplyCarrier::drop_all() {
  if (!kept_.empty()) page_told_ = false;
  for (Kept& k : kept_) wipe(k);
  kept_.clear();
}

void ReplyCarrier::keep(Kept fresh) {
  if (fresh.text.size() > limits_.max_kept_bytes) {
    wipe(fresh);
    return;
  }
  kept_.push_front(std::move(fresh));
  size_t bytes = 0;
  size_t count = 0;
  for (auto it = kept_.begin(); it != kept_.end();) {
    bytes += it->text.size();
    if (++count > limits_.max_kept_replies || bytes > limits_.max_kept_bytes) {
      wipe(*it);
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  page_told_ = false;
}

std::string ReplyCarrier::delta(const Kept& fresh, std::span<const uint64_t> page_has) {
  // Where each piece of the kept replies the page holds can be found.
  struct Place {
    const Kept* kept;
    uint32_t index;
  };
  std::unordered_map<uint64_t, Place> places;
  for (const Kept& k : kept_) {
    if (k.kind != fresh.kind || std::find(page_has.begin(), page_has.end(), k.id) == page_has.end()) continue;
    places.reserve(places.size() + k.units.size());
    for (size_t j = 0; j < k.units.size(); ++j) places.try_emplace(k.units[j].hash, Place{&k, uint32_t(j)});
  }
  if (places.empty()) return {};

  std::string runs;
  std::string parts;
  size_t literal_bytes = 0;
  const Kept* run_kept = nullptr;  // null: a run of parts
  size_t run_start = 0;
  size_t run_length = 0;
  size_t run_next = 0;  // the kept unit that would extend the run
  bool open = false;
  auto close_run = [&] {
    if (!open) return;
    if (!runs.empty()) runs += ',';
    append_number(runs, run_kept ? run_kept->id : 0);
    runs += ',';
    append_number(runs, run_start);
    runs += ',';
    append_number(runs, run_length);
    open = false;
  };
  const std::string_view text = fresh.text;
  for (const Unit& u : fresh.units) {
    const std::string_view bytes = text.substr(u.offset, u.size);
    const Kept* from = nullptr;
    uint32_t at = 0;
    if (auto it = places.find(u.hash); it != places.end()) {
      const Unit& old = it->second.kept->units[it->second.index];
      if (std::string_view(it->second.kept->text).substr(old.offset, old.size) == bytes) {
        from = it->second.kept;
        at = it->second.index;
      }
    }
    if (from) {
      const bool extends = open && run_kept == from && run_next == at;
      if (!extends) {
        close_run();
        open = true;
        run_kept = from;
        run_start = fresh.kind == Kind::Array ? at : from->starts[at];
        run_length = 0;
      }
      run_length += fresh.kind == Kind::Array ? 1 : u.units;
      run_next = at + 1;
    } else {
      if (!(open && run_kept == nullptr)) {
        close_run();
        open = true;
        run_kept = nullptr;
        run_start = 0;
        run_length = 0;
      }
      ++run_length;
      if (!parts.empty()) parts += ',';
      if (fresh.kind == Kind::String) parts += '"';
      parts += bytes;
      if (fresh.kind == Kind::String) parts += '"';
      literal_bytes += bytes.size();
    }
  }
  close_run();
  // Worth it only when it spares most of the carrying.
  if (literal_bytes + runs.size() > text.size() / 2) return {};
  std::string out;
  out.reserve(runs.size() + parts.size() + 64);
  out += R"({"delta":{"kind":")";
  out += fresh.kind == Kind::Array ? "array" : "string";
  out += R"(","runs":[)";
  out += runs;
  out += R"(],"parts":[)";
  out += parts;
  out += "]}}";
  return out;
}

std::string ReplyCarrier::carry(std::string reply, std::span<const uint64_t> page_has, uint64_t db_generation,
                                bool in_pieces) {
  return *carry(reply, page_has, db_generation, {}, in_pieces);
}

std::optional<std::string> ReplyCarrier::carry(std::string& reply, std::span<const uint64_t> page_has,
                                               uint64_t db_generation, const std::function<bool()>& give_way,
                                               bool in_pieces) {
  pieces_ = {};
  if (db_generation != generation_) {
    drop_all();
    generation_ = db_generation;
  }
  std::string out;
  uint64_t fresh_id = 0;
  if (reply.size() >= limits_.min_reply_bytes && std::string_view(reply).starts_with(kOkHead) && reply.back() == '}') {
    const std::string_view value(reply.data() + kOkHead.size(), reply.size() - kOkHead.size() - 1);
    Kept fresh{};
    bool gave_way = false;
    const bool was_cut = cut(value, fresh.kind, fresh.units, give_way, gave_way);
    if (gave_way) return std::nullopt;  // nothing changed: carried again later
    if (was_cut) {
      fresh.id = next_id_++;
      for (Unit& u : fresh.units) u.offset += kOkHead.size();  // kept whole: offsets into the reply
      if (fresh.kind == Kind::String) {
        fresh.starts.reserve(fresh.units.size());
        size_t at = 0;
        for (const Unit& u : fresh.units) {
          fresh.starts.push_back(at);
          at += u.units;
        }
      }
      fresh.text = std::move(reply);
      out = delta(fresh, page_has);
      // Whole, and kept too: in pieces when the page can take them (made from
      // the kept text once it is kept), else as it is.
      if (out.empty() && in_pieces && fresh.text.size() <= limits_.max_kept_bytes)
        out = head_of_pieces(fresh);
      if (out.empty()) {
        std::optional<std::string> escaped = escaped_beyond_ascii(fresh.text);
        out = escaped ? *std::move(escaped) : fresh.text;
      }
      fresh_id = fresh.id;
      keep(std::move(fresh));
    }
  }
  if (fresh_id == 0) out = ascii_wire(std::move(reply));
  if (page_told_ || out.empty() || out.front() != '{' || out.back() != '}') return out;
  // The page learns which replies to keep.
  out.pop_back();
  out += R"(,"carry":{)";
  const bool kept_fresh = fresh_id != 0 && !kept_.empty() && kept_.front().id == fresh_id;
  if (kept_fresh) {
    out += R"("id":)";
    append_number(out, fresh_id);
    out += ',';
  }
  out += R"("keep":[)";
  bool first = true;
  for (const Kept& k : kept_) {
    if (!first) out += ',';
    first = false;
    append_number(out, k.id);
  }
  out += "]}}";
  page_told_ = true;
  return out;
}

// The head holds a small first piece, so that the page asks for the others
// soon; the rest is cut at the units (elements, or a string's pieces) nearest
// to equal shares of the text.
std::string ReplyCarrier::head_of_pieces(const Kept& fresh) {
  const size_t size = fresh.text.size();
  if (limits_.piece_bytes == 0 || size < 2 * limits_.piece_bytes || fresh.units.size() < 3 || limits_.max_pieces < 3)
    return {};
  const size_t from = fresh.units.front().offset;
  const size_t span = fresh.units.back().offset + fresh.units.back().size - from;
  const size_t first = std::min(limits_.first_piece_bytes, span / 2);
  const size_t rest = std::min(limits_.max_pieces - 1, (span - first + limits_.piece_bytes - 1) / limits_.piece_bytes);
  Pieces pieces{fresh.id, {0}, 1};
  for (size_t u = 1, k = 0; u < fresh.units.size() && k < rest; ++u) {
    if (fresh.units[u].offset - from < first + (span - first) / rest * k) continue;
    if (fresh.units[u].offset - from >= first) {
      pieces.first_units.push_back(u);
      ++k;
    }
  }
  pieces.first_units.push_back(fresh.units.size());
  const size_t made = pieces.first_units.size() - 1;
  if (made < 2) return {};
  pieces_ = std::move(pieces);
  std::string out = R"({"parts":[)";
  append_number(out, fresh.id);
  out += ',';
  append_number(out, made);
  out += R"(],"ok":)";
  append_piece(out, fresh, 0);
  out += '}';
  return out;
}

void ReplyCarrier::append_piece(std::string& out, const Kept& kept, size_t index) const {
  const Unit& first = kept.units[pieces_.first_units[index]];
  const Unit& last = kept.units[pieces_.first_units[index + 1] - 1];
  const std::string_view elements = std::string_view(kept.text).substr(first.offset, last.offset + last.size - first.offset);
  std::optional<std::string> escaped = escaped_beyond_ascii(elements);
  const bool array = kept.kind == Kind::Array;
  out.reserve(out.size() + (escaped ? escaped->size() : elements.size()) + 2);
  out += array ? '[' : '"';
  out += escaped ? std::string_view(*escaped) : elements;
  out += array ? ']' : '"';
  if (escaped) wipe_string(*escaped);
}

std::optional<ReplyCarrier::Piece> ReplyCarrier::pieces_announced() const {
  if (pieces_.set == 0) return std::nullopt;
  return Piece{pieces_.set, 0, pieces_.first_units.size() - 1, {}};
}

std::optional<ReplyCarrier::Piece> ReplyCarrier::next_piece() {
  if (pieces_.set == 0 || pieces_.next + 1 >= pieces_.first_units.size()) return std::nullopt;
  auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.id == pieces_.set; });
  if (kept == kept_.end()) return std::nullopt;
  Piece piece{pieces_.set, pieces_.next, pieces_.first_units.size() - 1, {}};
  append_piece(piece.wire, *kept, pieces_.next++);
  return piece;
}

namespace {
std::string gone_reply() { return reply_line(ml::desktop::Answer(std::string(kPartGone))); }
}  // namespace

ReplyParts::~ReplyParts() {
  for (Set& set : sets_) {
    for (std::string& wire : set.wires) wipe_string(wire);
  }
}

void ReplyParts::drop(std::list<Set>::iterator it) {
  Set set = std::move(*it);
  sets_.erase(it);
  for (std::string& wire : set.wires) wipe_string(wire);
  // A page still waiting for a piece learns it will not come.
  for (size_t i = 0; i < set.waiting.size(); ++i) {
    if (set.state[i] == 2 && set.waiting[i]) set.waiting[i](gone_reply());
  }
}

void ReplyParts::keep_only(uint64_t generation) {
  generation_ = generation;
  for (auto it = sets_.begin(); it != sets_.end();) {
    auto next = std::next(it);
    if (it->generation != generation) drop(it);
    it = next;
  }
}

void ReplyParts::announce(uint64_t set, size_t count, uint64_t generation) {
  keep_only(generation);
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    if (it->id == set) {
      drop(it);
      break;
    }
  }
  Set fresh{set, generation, std::vector<std::string>(count), std::vector<uint8_t>(count, 0),
            std::vector<Answer>(count)};
  if (count > 0) fresh.state[0] = 3;  // the head itself
  sets_.push_front(std::move(fresh));
  while (sets_.size() > max_sets_) drop(std::prev(sets_.end()));
}

void ReplyParts::put(uint64_t set, size_t index, std::string wire) {
  auto it = std::find_if(sets_.begin(), sets_.end(), [&](const Set& s) { return s.id == set; });
  if (it == sets_.end() || index >= it->state.size() || (it->state[index] != 0 && it->state[index] != 2)) {
    wipe_string(wire);
    return;
  }
  if (it->state[index] == 0) {
    it->wires[index] = std::move(wire);
    it->state[index] = 1;
    return;
  }
  Answer answer = std::move(it->waiting[index]);
  it->state[index] = 3;
  if (std::all_of(it->state.begin(), it->state.end(), [](uint8_t s) { return s == 3; })) sets_.erase(it);
  answer(std::move(wire));
}

void ReplyParts::ask(uint64_t set, size_t index, uint64_t generation, const Answer& answer) {
  auto it = std::find_if(sets_.begin(), sets_.end(), [&](const Set& s) { return s.id == set; });
  if (it != sets_.end() && it->generation != generation) {
    drop(it);  // made before the database changed: none of it goes out now
    it = sets_.end();
  }
  if (it == sets_.end() || index >= it->state.size() || it->state[index] >= 2) {
    return answer(gone_reply());
  }
  if (it->state[index] == 0) {
    it->state[index] = 2;
    it->waiting[index] = answer;
    return;
  }
  std::string wire = std::move(it->wires[index]);
  it->state[index] = 3;
  if (std::all_of(it->state.begin(), it->state.end(), [](uint8_t s) { return s == 3; })) sets_.erase(it);
  answer(std::move(wire));
}

void ReplyParts::refuse_if_outlived(uint64_t generation, std::string& wire) const {
  if (generation == generation_) return;
  wipe_string(wire);
  wire = gone_reply();
}

bool parse_part_request(std::string_view body, uint64_t& set, size_t& index) {
  const size_t space = body.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view a = body.substr(0, space);
  const std::string_view b = body.substr(space + 1);
  auto [a_end, a_error] = std::from_chars(a.data(), a.data() + a.size(), set);
  auto [b_end, b_error] = std::from_chars(b.data(), b.data() + b.size(), index);
  return !a.empty() && !b.empty() && a_error == std::errc() && b_error == std::errc() &&
         a_end == a.data() + a.size() && b_end == b.data() + b.size();
}

std::vector<uint64_t> parse_kept_ids(std::string_view list) {
  std::vector<uint64_t> ids;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    uint64_t id = 0;
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (error != std::errc() || end != item.data() + item.size() || id == 0) return {};
    ids.push_back(id);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    if (list.empty()) return {};
  }
  return ids;
}

}  // namespace ml::desktop::shell
