// Counts heap allocations through a replaced global operator new, for the whole test program:
// the transform may allocate only the temporary of an in-place call.

#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "TransformTestSupport.h"
#include "transform/FFTs.h"

namespace {
int allocations = 0;

void* Allocate(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

int AllocationsOf(auto call) {
  const int before = allocations;
  call();
  return allocations - before;
}

TEST(FFTAllocation, OnlyAnInPlaceCallAllocates) {
  for (int n : {1, 1021, 2048, 2042, 11025}) {
    const std::vector<TComplex> input = transform_test::RandomSignal(n, 17);
    std::vector<TComplex> output(input.size());
    EXPECT_EQ(AllocationsOf([&] { ComplexFFT(input.data(), output.data(), n); }), 0) << "n = " << n;
    std::vector<TComplex> data = input;
    EXPECT_EQ(AllocationsOf([&] { ComplexFFT(data.data(), data.data(), n); }), 1) << "n = " << n;
  }
}

}  // namespace
