// FaultEnv: a test Env that wraps a real one and remembers, per file, what has
// reached stable storage, and per folder which names have. It can
//   - simulate a power loss: every file goes back to its content as of its
//     last sync (or its first sight), dropping whatever was written since, and
//     every folder to its entries as of its last sync_dir: a file created, a
//     rename or a removal not yet made durable that way is undone; or a torn
//     power loss, after which part of the unflushed writes and truncations
//     turn out to have landed after all;
//   - let the "process die" after a given number of successful flushes (file
//     syncs and folder syncs): from then on every write, truncation, rename,
//     removal and flush fails, so nothing more lands;
//   - fail one chosen future operation with a chosen error;
//   - fill the disk: files may grow by so many bytes more in all, and a write
//     that needs more lands the part that fits (a short write), as a real
//     full disk does, until the space is freed.
// It also captures the standard-error lines instead of printing them.
// Files opened through it must not outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace ml::testing {

class FaultEnv final : public EnvWrapper {
 public:
  enum class Op { Write, Sync, SetLength, Reserve, Rename, Remove, SyncDir };

  explicit FaultEnv(Env& base = default_env()) : EnvWrapper(base) {}

  // The nth (1-based) next operation of kind `op` fails with `error`, once.
  void fail_nth(Op op, int nth, IoError error);
  // After `n` more successful flushes, everything that changes a file fails.
  void die_after_syncs(int n);
  bool dead() const { return dead_; }
  // Successful flushes (file and folder syncs) so far.
  int sync_count() const { return syncs_; }

  // A full disk from now on: files may grow by `room` more bytes in all. Bytes
  // written or reserved past a file's end take room; a hole (a write or a
  // length change past the end) takes none; cutting a file gives back what it
  // cut. A write that needs more room than is left lands the part that fits and
  // reports that many bytes; one that finds no room, and a reservation that
  // does not fit whole, fail with "No space left on device" and change
  // nothing. Flushes keep working. Crashes and power losses leave it full.
  void fill_disk(uint64_t room) { room_ = room; }
  // Space freed: files grow freely again.
  void free_disk() { room_.reset(); }
  // The room left on a full disk.
  std::optional<uint64_t> room() const { return room_; }

  // Power loss: puts every known name back as its folder was last flushed, with
  // its file's synced content, and revives.
  void drop_unsynced();
  // Power loss after which the disk turns out to have carried out part of what
  // was not flushed: starting from each file's synced content, every unflushed
  // truncation is kept or dropped, and every unflushed write lands in some of
  // its 512-byte sectors and not in others, in the order they were issued; the
  // choices follow `seed`. Names are put back as drop_unsynced does.
  void tear_unsynced(uint64_t seed);
  // Process crash without power loss: every write stays; the env revives.
  void revive();

  const std::vector<std::string>& stderr_lines() const { return stderr_lines_; }

  // Env
  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override;
  // Like the system's: truncates first, so a failing write leaves the file empty.
  IoStatus write_file(const std::string& path, ByteView data) override;
  IoStatus remove_file(const std::string& path) override;
  IoStatus rename_file(const std::string& from, const std::string& to) override;
  IoStatus sync_dir(const std::string& path) override;
  void stderr_line(std::string_view line) override { stderr_lines_.emplace_back(line); }

 private:
  friend class FaultFile;
  // An injected or "dead process" failure for `op`, or nothing.
  std::optional<IoError> check(Op op);
  using Node = uint64_t;  // one file, whatever names it over time
  // The node `path` names now; a file first seen on disk counts as durable,
  // name and content. Nothing when there is no such file.
  std::optional<Node> node_of(const std::string& path);
  Node new_node(const std::string& path);
  void synced(Node node, Bytes content);
  void flushed();
  // Unflushed changes of a file, in issue order: a write (offset, bytes) or a
  // truncation (length, no bytes).
  struct Change {
    bool truncation;
    uint64_t offset;
    Bytes bytes;
  };
  void changed(Node node, Change change) { unsynced_[node].push_back(std::move(change)); }
  // The content a power loss leaves: the synced one, with some of the
  // unflushed changes when `seed` is given.
  Bytes after_power_loss(Node node, const std::optional<uint64_t>& seed);
  void lose_power(const std::optional<uint64_t>& seed);

  struct Injected {
    Op op;
    int remaining;
    IoError error;
  };

  std::map<Node, Bytes> durable_;                  // node -> content at its last sync
  std::map<Node, std::vector<Change>> unsynced_;   // node -> changes since its last sync
  std::map<std::string, Node> names_;              // path -> node, now
  std::map<std::string, Node> durable_names_;      // path -> node, as its folder was last flushed
  Node next_node_ = 1;
  std::vector<Injected> injected_;
  std::optional<int> syncs_until_death_;
  std::optional<uint64_t> room_;  // set while the disk is full
  bool dead_ = false;
  int syncs_ = 0;
  std::vector<std::string> stderr_lines_;
};

}  // namespace ml::testing
