// Fuzz target for ComplexFFT: arbitrary lengths up to 20000 and arbitrary float bit patterns.
// Every call must either transform or raise EMathError (exactly when the length has a prime
// factor above the supported one), never crash or touch memory it should not; in place must
// give the same bits as out of place; small lengths with finite, moderate inputs must match a
// direct DFT.
//
// Input layout: two bytes little-endian (length = value % 20001), then the floats' bytes,
// repeated as often as needed to fill 2 * length floats.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "transform/FFTKernels.h"
#include "transform/FFTs.h"

namespace {

constexpr int cLongestLength = 20000;
constexpr int cDirectCheckLength = 64;   // direct DFT is O(n^2): keep runs fast
constexpr float cModerateInput = 1e30f;  // the reference sums stay finite below this

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fft_fuzz: %s\n", what);
  std::abort();
}

int LargestPrimeFactor(int n) {
  int largest = 1;
  for (int p = 2; p * p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  return n > 1 ? n : largest;
}

bool SameBits(const TComplex& a, const TComplex& b) {
  return std::bit_cast<std::uint32_t>(a.Re) == std::bit_cast<std::uint32_t>(b.Re) &&
         std::bit_cast<std::uint32_t>(a.Im) == std::bit_cast<std::uint32_t>(b.Im);
}

// A quiet NaN with a payload no computation produces: marks output that must stay unwritten.
const TComplex cSentinel{std::bit_cast<float>(0x7FC0BEEFu), std::bit_cast<float>(0x7FC0CAFEu)};

void CheckAgainstDirectDft(const std::vector<TComplex>& x, const std::vector<TComplex>& got) {
  using Exact = std::complex<long double>;
  const int n = static_cast<int>(x.size());
  long double maxInput = 0;
  for (const TComplex& v : x) {
    if (!std::isfinite(v.Re) || !std::isfinite(v.Im)) return;
    maxInput = std::max({maxInput, std::fabs(static_cast<long double>(v.Re)),
                         std::fabs(static_cast<long double>(v.Im))});
  }
  if (maxInput > cModerateInput) return;
  // Same bound as the transform tests: 2 * eps * n * sqrt(n) * max|x|, plus room for the
  // subnormal range, where float's absolute spacing is 2^-149.
  const long double tol =
      2 * 0x1p-24L * n * std::sqrt(static_cast<long double>(n)) * maxInput + n * 0x1p-140L;
  for (int k = 0; k < n; ++k) {
    Exact sum = 0;
    for (int j = 0; j < n; ++j) {
      const long double angle = -2 * std::numbers::pi_v<long double> * ((1LL * j * k) % n) / n;
      sum += Exact(x[j].Re, x[j].Im) * Exact(std::cos(angle), std::sin(angle));
    }
    const long double error = std::abs(Exact(got[k].Re, got[k].Im) - sum);
    if (!(error <= tol)) Fail("result differs from the direct DFT");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int n = (data[0] | (data[1] << 8)) % (cLongestLength + 1);
  data += 2;
  size -= 2;

  std::vector<TComplex> input(static_cast<std::size_t>(n), TComplex{0, 0});
  if (size >= sizeof(float)) {
    const std::size_t floats = size / sizeof(float);
    for (std::size_t i = 0; i < 2 * input.size(); ++i) {
      float value;
      std::memcpy(&value, data + (i % floats) * sizeof(float), sizeof(float));
      (i % 2 == 0 ? input[i / 2].Re : input[i / 2].Im) = value;
    }
  }

  std::vector<TComplex> output(input.size(), cSentinel);
  const bool supported = n <= 0 || LargestPrimeFactor(n) <= cMaxPrimeFactor;
  try {
    ComplexFFT(input.data(), output.data(), n);
    if (!supported) Fail("no error for a length with a too large prime factor");
  } catch (const EMathError& e) {
    if (supported) Fail("error for a supported length");
    if (std::strcmp(e.what(), cPrimeFactorTooLargeMessage) != 0) Fail("wrong message");
    for (const TComplex& v : output) {
      if (!SameBits(v, cSentinel)) Fail("output written before the error");
    }
    return 0;
  }

  std::vector<TComplex> inPlace = input;
  ComplexFFT(inPlace.data(), inPlace.data(), n);
  for (std::size_t k = 0; k < output.size(); ++k) {
    if (!SameBits(inPlace[k], output[k])) Fail("in place differs from out of place");
  }
  if (n >= 1 && n <= cDirectCheckLength) CheckAgainstDirectDft(input, output);
  return 0;
}
