/*
 * Tests the global memory calls through one cycle: allocate a block, lock it to reach its bytes,
 * unlock it once per lock, then free it. Null handles and an unknown flag are checked for refusal
 * as well.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/host/GlobalMemory.h"

namespace vork3 {
namespace {

TEST(GlobalMemory, ZeroInitBlocksStartZeroedAndLocksAreCounted) {
  HGLOBAL memory = GlobalAlloc(GMEM_DDESHARE | GMEM_ZEROINIT | GMEM_MOVEABLE, 48);
  ASSERT_NE(memory, nullptr);
  auto* bytes = static_cast<std::uint8_t*>(GlobalLock(memory));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 48; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(GlobalLock(memory), bytes);  // a block never moves
  EXPECT_EQ(GlobalLockCount(memory), 2);
  // The result tells whether a lock remains: of the two locks taken above, the first unlock leaves
  // one and returns true, the second leaves none and returns false.
  EXPECT_TRUE(GlobalUnlock(memory));
  EXPECT_FALSE(GlobalUnlock(memory));
  EXPECT_FALSE(GlobalUnlock(memory));  // not locked any more
  EXPECT_EQ(GlobalFree(memory), nullptr);
}

TEST(GlobalMemory, BlocksAreWritableOverTheirWholeSizeAndIndependent) {
  HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, 18);
  HGLOBAL second = GlobalAlloc(GMEM_DDESHARE | GMEM_MOVEABLE, 2048);
  auto* a = static_cast<std::uint8_t*>(GlobalLock(first));
  auto* b = static_cast<std::uint8_t*>(GlobalLock(second));
  for (int i = 0; i < 18; ++i)
    a[i] = 0xAA;
  for (int i = 0; i < 2048; ++i)
    b[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(a[17], 0xAA);
  EXPECT_EQ(b[0], 0);
  // The cast keeps the low byte: 2047 is 7 * 256 + 255, so the last byte holds 0xFF.
  EXPECT_EQ(b[2047], 0xFF);
  GlobalUnlock(first);
  GlobalUnlock(second);
  EXPECT_EQ(GlobalFree(first), nullptr);
  EXPECT_EQ(GlobalFree(second), nullptr);
}

TEST(GlobalMemory, NullHandlesAndUnknownFlagsAreRefused) {
  EXPECT_EQ(GlobalAlloc(0x8000, 16), nullptr);
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  EXPECT_FALSE(GlobalUnlock(nullptr));
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

}  // namespace
}  // namespace vork3
