/*
 * Maps each failure the tests provoke to the errno value and category a POSIX system reports for
 * it, and answers that holes are reported.
 */
#include <cerrno>

#include "testing/os_failures.h"

namespace ml::testing {

OsFailure disk_full_failure() { return {ENOSPC, IoCategory::StorageFull}; }
OsFailure io_device_failure() { return {EIO, IoCategory::Other}; }
OsFailure lock_held_failure() { return {EWOULDBLOCK, IoCategory::WouldBlock}; }
OsFailure missing_folder_failure() { return {ENOENT, IoCategory::NotFound}; }
OsFailure folder_as_file_failure() { return {EISDIR, IoCategory::Other}; }
OsFailure read_only_failure() { return {EROFS, IoCategory::ReadOnlyFilesystem}; }
bool system_reports_holes() { return true; }

}  // namespace ml::testing
