// The rendering of system errors with the texts of the C library on Linux.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "platform/env.h"

namespace ml {
namespace {

TEST(IoErrorPosixTest, RendersTheCLibraryText) {
  EXPECT_EQ(EngineError(IoError::from_os(ENOENT)).to_string(),
            "I/O error: No such file or directory (os error 2)");
  IoError wrapped = IoError::from_os(ENOENT).with_context("failed to open main file /x/y.ml");
  EXPECT_EQ(wrapped.to_string(), "failed to open main file /x/y.ml: No such file or directory (os error 2)");
  EXPECT_EQ(EngineError(wrapped.with_context("outer")).to_string(),
            "I/O error: outer: failed to open main file /x/y.ml: No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_os(EWOULDBLOCK).category(), IoCategory::WouldBlock);
}

}  // namespace
}  // namespace ml
