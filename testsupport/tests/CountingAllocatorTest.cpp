// The allocation counter the allocation tests rely on: were its replacement not in the
// program, they would pass whatever the code under test allocates.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testsupport/CountingAllocator.h"

namespace vork3::testsupport {
namespace {

// Kept where the compiler cannot see it unused, so that the allocations are not left out.
std::string* volatile gKept = nullptr;

TEST(CountingAllocator, CountsOnlyWhileCounting) {
  auto allocate = [] {
    const auto text = std::make_unique<std::string>(100, 'x');
    gKept = text.get();
  };
  allocate();  // before any count
  StartCountingAllocations();
  allocate();
  allocate();
  EXPECT_EQ(StopCountingAllocations(), 4);  // each a string and its characters
  allocate();
  StartCountingAllocations();
  EXPECT_EQ(StopCountingAllocations(), 0);
  gKept = nullptr;
}

}  // namespace
}  // namespace vork3::testsupport
