#pragma once

#include "Complexs.h"
#include "MathError.h"

// Unscaled forward discrete Fourier transform, X[k] = sum over j of x[j] * e^(-2*pi*i*j*k/n),
// of n values in natural order, for every n whose prime factors are at most 1021. Input and
// output hold at least n elements each; they may be the same array (an in-place transform,
// with the same result as two arrays). n <= 0 leaves the output untouched. A larger prime
// factor raises EMathError before the output is touched. Allocates only for an in-place call.
// The first call for a length computes that length's tables once, under a lock; later calls,
// from any thread, reuse them without one.
void ComplexFFT(const TComplex input[], TComplex output[], int n);
