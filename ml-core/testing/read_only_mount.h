// Runs a piece of a test inside a read-only mount of a folder: the folder bound
// read-only onto itself in a mount namespace of a child process of its own, so
// nothing outside the child sees it (read_only_mount_posix.cc). Test support only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ml::testing {

// The exit status `body` returned in the child (0..255), or nothing when the
// system does not let this process make such a mount (no privilege, no mount
// namespaces, or a system without them).
std::optional<int> run_in_read_only_mount(const std::string& dir, const std::function<int()>& body);

}  // namespace ml::testing
