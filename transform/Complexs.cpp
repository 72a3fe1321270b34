#include "Complexs.h"

#include <cstddef>
#include <type_traits>

// Callers fill and read arrays of TComplex field by field and hand them to code that treats
// them as interleaved float pairs, so the layout is part of the interface.
static_assert(std::is_standard_layout_v<TComplex> && std::is_trivial_v<TComplex>);
static_assert(sizeof(TComplex) == 2 * sizeof(float));
static_assert(offsetof(TComplex, Re) == 0 && offsetof(TComplex, Im) == sizeof(float));
