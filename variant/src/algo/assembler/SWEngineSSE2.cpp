#include <smmintrin.h>
#include <tmmintrin.h>

#include <cstring>

#include "algo/assembler/SWEngines.h"

// Only the code below is built for the vector instruction set; everything
// included above stays baseline, so no shared inline code carries it.  Clang
// takes the target as an attribute of every function defined in the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif
#include "algo/assembler/SWEngineVector.h"

namespace SMITHWATERMAN {

namespace {
// SSE2 has no 32-bit maximum: select by comparison.
struct MaxEmulated {
  __m128i operator()(__m128i a, __m128i b) const {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
  }
};
}  // namespace

void SWEngineRASSE2::fillRow(const detail::RowArgs& args) { fillRowVector(args, MaxEmulated{}); }
void SWEngineARSSE2::fillRow(const detail::RowArgs& args) { fillRowVector(args, MaxEmulated{}); }

bool SWEngineRASSE2::fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) {
  return fillMatrix16(args, picker);
}
bool SWEngineARSSE2::fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) {
  return fillMatrix16(args, picker);
}

}  // namespace SMITHWATERMAN
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
