/*
 * Maps each failure the tests provoke to the Windows error code and category expected for it.
 * Tests compare what they see against these pairs, and holes are reported as absent.
 */
#include <windows.h>

#include "testing/os_failures.h"

namespace ml::testing {

OsFailure disk_full_failure() { return {ERROR_DISK_FULL, IoCategory::StorageFull}; }
OsFailure io_device_failure() { return {ERROR_IO_DEVICE, IoCategory::Other}; }
OsFailure lock_held_failure() { return {ERROR_SHARING_VIOLATION, IoCategory::WouldBlock}; }
OsFailure missing_folder_failure() { return {ERROR_PATH_NOT_FOUND, IoCategory::NotFound}; }
// CreateFileW refuses a folder with "access denied".
OsFailure folder_as_file_failure() { return {ERROR_ACCESS_DENIED, IoCategory::PermissionDenied}; }
OsFailure read_only_failure() { return {ERROR_WRITE_PROTECT, IoCategory::ReadOnlyFilesystem}; }
bool system_reports_holes() { return false; }

}  // namespace ml::testing
