#pragma once

#include <cfloat>

// Intermediate precision of all arithmetic in vork3. Values are stored as 32-bit floats,
// but every product and sum is formed with a 64-bit significand and rounded once when
// stored; the decoded bits depend on it. On x86 that is the 80-bit long double. Elsewhere
// (ARM, where long double is a slow 128-bit software type, or plain double) we fall back
// to double, which agrees except for rare last-bit roundings.
#if LDBL_MANT_DIG == 64
using Extended = long double;
#else
using Extended = double;
#endif

// Whether Extended is the exact 64-bit-significand format the results are defined in.
inline constexpr bool cExtendedIsExact = (LDBL_MANT_DIG == 64);
