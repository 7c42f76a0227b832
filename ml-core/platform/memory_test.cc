// The key derivation's working areas (memory_posix_test.cc: core dumps).
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ml {
namespace {

TEST(WorkAreaTest, ZeroFilledWritableThroughoutAndNothingForZeroBytes) {
  EXPECT_EQ(map_work_area(0), nullptr);
  const size_t bytes = (size_t(64) << 20) + 4096 + 17;  // not a multiple of any page size
  uint8_t* area = map_work_area(bytes);
  ASSERT_NE(area, nullptr);
  for (size_t at : {size_t(0), size_t(1) << 21, bytes / 2, bytes - 1}) {
    EXPECT_EQ(area[at], 0) << at;
    area[at] = 0xA5;
  }
  std::memset(area, 0x5A, bytes);
  EXPECT_EQ(area[bytes - 1], 0x5A);
  unmap_work_area(area, bytes);
  unmap_work_area(nullptr, 0);
}

}  // namespace
}  // namespace ml
