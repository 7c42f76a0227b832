#include "testing/read_only_mount.h"

namespace ml::testing {

// Windows has no per-process mounts; a read-only volume is a test of its own.
std::optional<int> run_in_read_only_mount(const std::string&, const std::function<int()>&) { return std::nullopt; }

}  // namespace ml::testing
