// Times ComplexFFT for the display's 2048 points next to FFTW's and KissFFT's single-precision
// transforms of the same length, so that one run gives all figures and their ratios.

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fft.h>

#include "transform/FFTs.h"

namespace {

constexpr int cLength = 2048;

// The generator starts from the same seed on each call, so the benchmarks built on this signal all
// transform the same values.
std::vector<TComplex> Signal() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<TComplex> x(cLength);
  for (TComplex& v : x)
    v = ComplexOf(uniform(rng), uniform(rng));
  return x;
}

void BM_ComplexFFT(benchmark::State& state) {
  const std::vector<TComplex> input = Signal();
  std::vector<TComplex> output(cLength);
  for (auto _ : state) {
    ComplexFFT(input.data(), output.data(), cLength);
    // DoNotOptimize lets the array's address escape and ClobberMemory makes its contents count as
    // read, so the compiler can't drop the transform as dead work.
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * cLength);
}
BENCHMARK(BM_ComplexFFT);

void BM_ComplexFFTInPlace(benchmark::State& state) {
  const std::vector<TComplex> input = Signal();
  std::vector<TComplex> data(cLength);
  for (auto _ : state) {
    // An unscaled transform multiplies the RMS level by sqrt(2048), about 45, so feeding each
    // result back in would soon overflow float. The input is therefore restored before each call,
    // outside the measured time.
    state.PauseTiming();
    data = input;
    state.ResumeTiming();
    // Passing one array twice selects the in-place path, so the timing includes its temporary.
    ComplexFFT(data.data(), data.data(), cLength);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * cLength);
}
BENCHMARK(BM_ComplexFFTInPlace);

void BM_FftwForward(benchmark::State& state) {
  fftwf_complex* in = fftwf_alloc_complex(cLength);
  fftwf_complex* out = fftwf_alloc_complex(cLength);
  // FFTW_MEASURE overwrites the arrays while planning; the plan is made outside the loop.
  const fftwf_plan plan = fftwf_plan_dft_1d(cLength, in, out, FFTW_FORWARD, FFTW_MEASURE);
  const std::vector<TComplex> input = Signal();
  // This checks the size only; the copy also relies on both types storing the real part before the
  // imaginary one.
  static_assert(sizeof(TComplex) == sizeof(fftwf_complex));
  // The copy has to follow planning to survive it. Executing this out-of-place complex plan leaves
  // the input intact, so one copy serves all iterations.
  std::memcpy(in, input.data(), sizeof(fftwf_complex) * cLength);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * cLength);
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_FftwForward);

void BM_KissFftForward(benchmark::State& state) {
  // The 0 selects the forward transform, and the null buffer arguments make the library allocate
  // the configuration itself, which is why it is released below.
  const kiss_fft_cfg config = kiss_fft_alloc(cLength, 0, nullptr, nullptr);
  static_assert(sizeof(TComplex) == sizeof(kiss_fft_cpx));
  std::vector<kiss_fft_cpx> input(cLength);
  std::vector<kiss_fft_cpx> output(cLength);
  const std::vector<TComplex> signal = Signal();
  std::memcpy(input.data(), signal.data(), sizeof(kiss_fft_cpx) * cLength);
  for (auto _ : state) {
    kiss_fft(config, input.data(), output.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * cLength);
  kiss_fft_free(config);
}
BENCHMARK(BM_KissFftForward);

}  // namespace

BENCHMARK_MAIN();
