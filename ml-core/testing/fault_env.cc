// FaultEnv: files that report every change to their env, which keeps the
// last synced image of each and the last flushed entries of each folder, and
// can put both back.
#include "testing/fault_env.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "storage/page.h"
#include "testing/os_failures.h"

namespace ml::testing {

// Wraps each file opened through FaultEnv. Write, set_length, reserve and sync each start with
// env_.check, which can inject a failure or refuse once the process is dead. Growth is charged
// against the room of a full disk, and the change is applied to the real file. A change is
// recorded for its node only once that succeeds.
class FaultFile final : public FileWrapper {
 public:
  FaultFile(FaultEnv& env, FaultEnv::Node node, std::unique_ptr<File> inner)
      : FileWrapper(std::move(inner)), env_(env), node_(node) {}

  IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
    if (auto err = env_.check(FaultEnv::Op::Write)) return *err;
    uint64_t taken_from = 0;  // on a full disk, the bytes from here on take room
    if (env_.room_) {
      ML_ASSIGN_OR_RETURN(uint64_t len, target().length());
      taken_from = std::max(len, offset);
      const uint64_t end = offset + n;
      // Only bytes beyond taken_from take room. Example: a 100-byte file, 10 bytes of room, and a
      // write of 20 at offset 95. taken_from is 100 and end is 115, so 15 bytes would be new. n is
      // cut to 100 + 10 - 95 = 15.
      if (end > taken_from && end - taken_from > *env_.room_) {
        const uint64_t fits = taken_from + *env_.room_ - offset;
        // Nothing fits only when the write starts at or past the end with no room left; it fails
        // without touching the file.
        if (fits == 0) return IoError::from_os(ENOSPC);
        n = size_t(fits);
      }
    }
    ML_ASSIGN_OR_RETURN(size_t written, FileWrapper::write_at(offset, buf, n));
    // Charged by what was actually written, which may be less than n. In the example the 15 bytes
    // end at 110, taking the last 10 bytes of room.
    if (env_.room_ && offset + written > taken_from) *env_.room_ -= offset + written - taken_from;
    // Recorded with just the bytes that landed, so a power loss can replay or tear exactly those.
    env_.changed(node_, {false, offset, Bytes(buf, buf + written)});
    return written;
  }
  IoStatus set_length(uint64_t length) override {
    if (auto err = env_.check(FaultEnv::Op::SetLength)) return *err;
    ML_ASSIGN_OR_RETURN(uint64_t len, target().length());
    ML_TRY(FileWrapper::set_length(length));
    // Growing the length makes a hole and takes no room; shrinking gives back the cut bytes.
    if (env_.room_ && length < len) *env_.room_ += len - length;
    env_.changed(node_, {true, length, {}});
    return {};
  }
  IoStatus reserve(uint64_t offset, uint64_t n) override {
    if (auto err = env_.check(FaultEnv::Op::Reserve)) return *err;
    ML_ASSIGN_OR_RETURN(uint64_t len, target().length());
    const uint64_t taken_from = std::max(len, offset);
    const uint64_t end = offset + n;
    const uint64_t needed = end > taken_from ? end - taken_from : 0;
    // All or nothing: the reservation is refused before the inner call when its new bytes exceed
    // the room.
    if (env_.room_ && needed > *env_.room_) return IoError::from_os(ENOSPC);
    ML_TRY(FileWrapper::reserve(offset, n));
    if (env_.room_) *env_.room_ -= needed;
    if (end > len) env_.changed(node_, {true, end, {}});  // the file grew, as a length change past its end
    return {};
  }
  IoStatus sync() override {
    if (auto err = env_.check(FaultEnv::Op::Sync)) return *err;
    // The image is taken only after the inner sync succeeds, so a failed sync leaves the durable
    // content as it was.
    ML_TRY(FileWrapper::sync());
    ML_ASSIGN_OR_RETURN(uint64_t len, target().length());
    // The whole file is read back as the new durable image; synced also counts this as a flush,
    // which may kill the process.
    Bytes content(len);
    ML_TRY(read_exact_at(target(), 0, content.data(), content.size()));
    env_.synced(node_, std::move(content));
    return {};
  }

 private:
  FaultEnv& env_;
  FaultEnv::Node node_;  // an open file follows its file through renames
};

// Registering a file the first time it is named, before any change through this env, is what lets
// a power loss bring back its earlier name and content.
std::optional<FaultEnv::Node> FaultEnv::node_of(const std::string& path) {
  if (auto it = names_.find(path); it != names_.end()) return it->second;
  if (!target().file_exists(path)) return std::nullopt;
  // What is on disk when we first see a file counts as durable.
  auto content = target().read_file(path);
  if (!content.ok()) return std::nullopt;  // not a file (a folder, say): opening it fails on its own
  Node node = next_node_++;
  durable_[node] = std::move(content).value();
  names_[path] = node;
  durable_names_[path] = node;
  return node;
}

// Has no durable name, so lose_power removes the path unless a sync_dir of its folder comes first.
FaultEnv::Node FaultEnv::new_node(const std::string& path) {
  Node node = next_node_++;
  durable_[node] = Bytes();  // a power loss keeps nothing of it, nor its name
  names_[path] = node;
  return node;
}

IoResult<std::unique_ptr<File>> FaultEnv::open_file(const std::string& path) {
  // Looked up before the inner open, so a file that the open brings into being gets a fresh node
  // instead of being taken as already on disk.
  std::optional<Node> node = node_of(path);
  ML_ASSIGN_OR_RETURN(auto inner, target().open_file(path));
  if (!node) node = new_node(path);
  return std::unique_ptr<File>(new FaultFile(*this, *node, std::move(inner)));
}

IoStatus FaultEnv::write_file(const std::string& path, ByteView data) {
  // The dead check comes before any change. check(Op::Write) comes after the truncation, so an
  // injected write failure leaves an empty file.
  if (dead_) return IoError::from_os(io_device_failure().code);  // a dead process changes nothing
  if (!node_of(path)) new_node(path);
  if (room_) {
    if (auto old = target().read_file(path); old.ok()) *room_ += old->size();
  }
  ML_TRY(target().write_file(path, {}));
  if (auto err = check(Op::Write)) return *err;
  if (room_ && data.size() > *room_) {
    (void)target().write_file(path, data.first(size_t(*room_)));
    room_ = 0;
    return IoError::from_os(ENOSPC);
  }
  if (room_) *room_ -= data.size();
  return target().write_file(path, data);
}

IoStatus FaultEnv::remove_file(const std::string& path) {
  if (auto err = check(Op::Remove)) return *err;
  (void)node_of(path);
  ML_TRY(target().remove_file(path));
  names_.erase(path);
  return {};
}

IoStatus FaultEnv::rename_file(const std::string& from, const std::string& to) {
  if (auto err = check(Op::Rename)) return *err;
  std::optional<Node> node = node_of(from);
  (void)node_of(to);
  ML_TRY(target().rename_file(from, to));
  names_.erase(from);
  if (node) names_[to] = *node;
  return {};
}

IoStatus FaultEnv::sync_dir(const std::string& path) {
  if (auto err = check(Op::SyncDir)) return *err;
  ML_TRY(target().sync_dir(path));
  // Only for this folder: names gone since its last sync stop being durable, then every current
  // name in it becomes durable.
  for (auto it = durable_names_.begin(); it != durable_names_.end();) {
    it = parent_dir(it->first) == path && !names_.contains(it->first) ? durable_names_.erase(it) : std::next(it);
  }
  for (const auto& [name, node] : names_) {
    if (parent_dir(name) == path) durable_names_[name] = node;
  }
  flushed();
  return {};
}

void FaultEnv::fail_nth(Op op, int nth, IoError error) {
  injected_.push_back(Injected{op, nth, std::move(error)});
}

void FaultEnv::die_after_syncs(int n) {
  syncs_until_death_ = n;
  dead_ = n <= 0;
}

// Death wins over injections. Matching entries are counted down in order, and the first to reach
// zero fails this call and is removed; entries after it are not counted this time. An nth of zero
// or less never fires.
std::optional<IoError> FaultEnv::check(Op op) {
  if (dead_) return IoError::from_os(io_device_failure().code);
  for (auto it = injected_.begin(); it != injected_.end(); ++it) {
    if (it->op == op && --it->remaining == 0) {
      IoError err = it->error;
      injected_.erase(it);
      return err;
    }
  }
  return std::nullopt;
}

void FaultEnv::synced(Node node, Bytes content) {
  durable_[node] = std::move(content);
  unsynced_.erase(node);
  flushed();
}

void FaultEnv::flushed() {
  ++syncs_;
  // Example: die_after_syncs(2) dies on the second flush after it. That flush itself succeeded,
  // and what follows fails.
  if (syncs_until_death_ && --*syncs_until_death_ <= 0) dead_ = true;
}

Bytes FaultEnv::after_power_loss(Node node, const std::optional<uint64_t>& seed) {
  Bytes content = durable_[node];
  auto changes = unsynced_.find(node);
  if (!seed || changes == unsynced_.end()) return content;
  constexpr uint64_t kSector = 512;
  // The seed is mixed with the node so each file draws its own sequence of choices, repeatable for
  // the same seed.
  uint64_t state = *seed * 0x9E3779B97F4A7C15ULL + node;
  auto coin = [&state] {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return ((z ^ (z >> 31)) & 1) != 0;
  };
  for (const Change& c : changes->second) {
    if (c.truncation) {
      // A kept truncation sets the length outright, which grows the file when the change came from
      // reserve.
      if (coin()) content.resize(c.offset);
      continue;
    }
    for (uint64_t at = c.offset; at < c.offset + c.bytes.size();) {
      // Writes are cut at 512-byte boundaries, each piece landing on its own coin. A write of 100
      // bytes at offset 1000 splits into 1000..1024 and 1024..1100.
      const uint64_t end = std::min<uint64_t>((at / kSector + 1) * kSector, c.offset + c.bytes.size());
      if (coin()) {
        if (content.size() < end) content.resize(end);
        std::copy(c.bytes.begin() + (at - c.offset), c.bytes.begin() + (end - c.offset), content.begin() + at);
      }
      at = end;
    }
  }
  return content;
}

void FaultEnv::drop_unsynced() { lose_power(std::nullopt); }

void FaultEnv::tear_unsynced(uint64_t seed) { lose_power(seed); }

void FaultEnv::lose_power(const std::optional<uint64_t>& seed) {
  // A test cannot go on from a half-restored disk, hence the aborts.
  for (const auto& [path, node] : names_) {
    // Paths never made durable in their folder are removed first.
    if (durable_names_.contains(path)) continue;
    (void)target().remove_file(path);
    if (target().file_exists(path)) std::abort();
  }
  for (const auto& [path, node] : durable_names_) {
    durable_[node] = after_power_loss(node, seed);  // what the disk holds now is what it holds
    if (!target().write_file(path, durable_[node]).ok()) std::abort();
  }
  names_ = durable_names_;
  unsynced_.clear();
  revive();
}

void FaultEnv::revive() {
  dead_ = false;
  syncs_until_death_.reset();
  injected_.clear();
}

}  // namespace ml::testing
