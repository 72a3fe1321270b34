#pragma once

// The two filter passes of the decoder, each in two forms that give identical bits:
//
// - the reference form follows the definition literally: every product and running sum in
//   Extended, rounded to float after every term. Its chain of dependent x87 additions makes
//   it slow (about 800 times real time).
// - the fast form computes the same roundings in double, several output positions side by
//   side (SSE2 where available). Why that is exact:
//   * Discriminator: the inputs are 16-bit sample values and every tone-table entry is a
//     multiple of 2^-29 no larger than 1, so every product and every running sum is a
//     multiple of 2^-29 below 2^20 in magnitude: at most 49 significant bits, exact in double
//     as in Extended. Both then round the same exact value to float once.
//   * Smoothing: a product of two floats (48 bits) is exact in double, but the sum is not.
//     Rounding it to 53 bits and then to float differs from rounding it to 64 bits and then
//     to float only if the 53-bit result lies exactly halfway between two floats; the fast
//     form detects that case and recomputes the position with the reference loop.
//   The premises are checked (DiscriminatorTablesAllowFast, SmoothingWeightsAllowFast and a
//   range check of each smoothing input); where one fails, the reference form runs.

namespace vork3 {
inline constexpr int cWindowLength = 16;  // samples per correlator window and smoothing window
}  // namespace vork3

namespace vork3::filters {

// How many output positions the fast forms compute side by side: one (portable), two per
// instruction (SSE2), or four (AVX2, chosen at run time when the processor has it). All
// give the same bits.
enum class TVectorPath { Scalar, Sse2, Avx2 };
bool VectorPathAvailable(TVectorPath path);
TVectorPath BestVectorPath();  // the widest available

// toneDifference[i] for i in [0, count): the correlation of input[i..i+15] with the upper
// table toneTables[0..15] against the one with the lower table toneTables[16..31].
void DiscriminatorReference(const float* input, const float* toneTables, float* toneDifference,
                            int count);
// Same result; requires DiscriminatorTablesAllowFast(toneTables) and input values that are
// integers of magnitude at most 32768.
void DiscriminatorFast(const float* input, const float* toneTables, float* toneDifference,
                       int count, TVectorPath path = BestVectorPath());
bool DiscriminatorTablesAllowFast(const float* toneTables);

// smoothed[i] for i in [0, count): the weighted sum of toneDifference[i..i+15].
void SmoothingReference(const float* toneDifference, const float* weights, float* smoothed,
                        int count);
// Same result for any input; requires SmoothingWeightsAllowFast(weights).
void SmoothingFast(const float* toneDifference, const float* weights, float* smoothed, int count,
                   TVectorPath path = BestVectorPath());
bool SmoothingWeightsAllowFast(const float* weights);

}  // namespace vork3::filters
