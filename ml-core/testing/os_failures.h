// The system's error code and category for each failure the tests provoke or
// fabricate, so that one test states its expectation for every system
// (os_failures_posix.cc, os_failures_win32.cc). Test support only.
#pragma once

#include "base/io_error.h"

namespace ml::testing {

struct OsFailure {
  int code;
  IoCategory category;
};

OsFailure disk_full_failure();       // a write or flush finds the disk full
OsFailure io_device_failure();       // the device fails a request
OsFailure lock_held_failure();       // a lock file another holder keeps
OsFailure missing_folder_failure();  // opening a file in a folder that does not exist
OsFailure folder_as_file_failure();  // opening a folder as a file
OsFailure read_only_failure();       // creating a file on a write-protected or read-only volume

// Whether the system's files tell their holes (File::next_data) for a file
// written sparsely: Linux's file systems do; on Windows only files marked
// sparse have holes, and marrowlark marks none (nor does Wine report them).
bool system_reports_holes();

}  // namespace ml::testing
