#pragma once

// The building blocks of ComplexFFT: factorization, input permutation, butterfly kernels and
// the twiddle stage. ComplexFFT (FFTs.h) is the entry point; these are exposed for the tests.

#include <bit>

#include "Complexs.h"

// Largest radix a stage accepts, and the number of entries of each stage work array.
inline constexpr int cMaxPrimeFactor = 1021;
// Capacity of the factor list and the stage lists; a positive 32-bit length has at most 19
// factors (3^19 is the worst case).
inline constexpr int cMaxFactorCount = 20;
// Radices with a dedicated kernel, ascending; FactorLength takes them from the largest down.
inline constexpr int KernelRadices[6] = {2, 3, 4, 5, 8, 10};

inline constexpr const char* cPrimeFactorTooLargeMessage =
    "Prime factor for FFT length too large. Change value for cMaxPrimeFactor in FFTs unit";

// Kernel constants, each the float nearest to the exact value in its comment. Given by their
// bits so that no compiler or library conversion can move them.

// cos 120° - 1 = -1.5
inline constexpr float cR3SumScale = std::bit_cast<float>(0xBFC00000u);
// sin 60° = √3/2
inline constexpr float cR3Sin = std::bit_cast<float>(0x3F5DB3D7u);
// (cos 72° + cos 144°)/2 - 1 = -1.25
inline constexpr float cR5SumScale = std::bit_cast<float>(0xBFA00000u);
// (cos 72° - cos 144°)/2 = √5/4
inline constexpr float cR5CosDiff = std::bit_cast<float>(0x3F0F1BBDu);
// -sin 72°
inline constexpr float cR5Sin1 = std::bit_cast<float>(0xBF737871u);
// -(sin 72° + sin 36°)
inline constexpr float cR5Sin2 = std::bit_cast<float>(0xBFC4F8C4u);
// sin 72° - sin 36°
inline constexpr float cR5Sin3 = std::bit_cast<float>(0x3EB9FEB1u);
// cos 45° = √2/2
inline constexpr float cR8Cos = std::bit_cast<float>(0x3F3504F3u);

// The stages of one transform of length n. Positions count from 1: stage i, for i = 1 to
// FactorCount, has radix Factors[i], works on partial transforms of length DoneLengths[i]
// (also the distance between the points of one butterfly) and has RestLengths[i] groups.
// RestLengths[0] = n, position 0 of the other two lists is unused, and for every stage
// DoneLengths[i] * Factors[i] * RestLengths[i] = n.
struct TStagePlan {
  int FactorCount;
  int Factors[cMaxFactorCount + 1];
  int DoneLengths[cMaxFactorCount + 1];
  int RestLengths[cMaxFactorCount + 1];
};

// Writes the factor list of n to Factors[1..count] (room for cMaxFactorCount positions after
// the unused position 0) and returns count: kernel radices first taken from 10 down, 8 * 2
// paired into 4 * 4, the rest split into primes, then the whole list reversed. 1 gives the
// single factor 1; n <= 0 gives no factors.
int FactorLength(int n, int Factors[]);

// The stage plan ComplexFFT runs for n >= 1. Raises EMathError when n has a prime factor
// above cMaxPrimeFactor.
TStagePlan PlanStages(int n);

// Copies input[0..n-1] to output[0..n-1] in the mixed-radix digit-reversed order of the factor
// list, so that the stages can run in place. Input and output must be different arrays.
void ScatterInput(int n, const int Factors[], const int RestLengths[], const TComplex input[],
                  TComplex output[]);

// Fixed-radix kernels: each replaces z[0..r-1] by its unscaled forward transform of length r
// and leaves z[r] and beyond alone.
void Butterfly2(TComplex z[]);
void Butterfly3(TComplex z[]);
void Butterfly4(TComplex z[]);
void Butterfly5(TComplex z[]);
void Butterfly8(TComplex z[]);
void Butterfly10(TComplex z[]);

// Fills OddRotations[0..n-1] (and [1] for n = 1) with e^(-2*pi*i*k/n), built by repeated
// multiplication from one cosine and sine pair. 1 <= n <= cMaxPrimeFactor.
void PrepareOddRotations(int n, TComplex OddRotations[]);

// Generic kernel for an odd radix n (1 <= n <= cMaxPrimeFactor): transforms StageVector[0..n-1]
// in place, reading OddRotations prepared for the same n.
void ButterflyOdd(int n, TComplex StageVector[], const TComplex OddRotations[]);

// Runs the kernel of the radix on z[0..radix-1]: a fixed-radix one, or ButterflyOdd reading
// OddRotations prepared for the radix.
void RunButterfly(int radix, TComplex z[], const TComplex OddRotations[]);

// e^(-2*pi*i/span), the step of the twiddle recurrence of a stage whose groups span span points.
TComplex StageBaseTwiddle(int span);

// One stage in place on data[0 .. done*radix*rest - 1]: multiplies by the twiddles built by
// recurrence and runs the kernel of the radix on every group.
void ApplyStage(int done, int radix, int rest, TComplex data[]);
