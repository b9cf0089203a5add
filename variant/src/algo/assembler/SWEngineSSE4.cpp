#include <smmintrin.h>
#include <tmmintrin.h>

#include <cstring>

#include "algo/assembler/SWEngines.h"

// Only the code below is built for the vector instruction set; everything
// included above stays baseline, so no shared inline code carries it.  Clang
// takes the target as an attribute of every function defined in the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1,ssse3")
#endif
#include "algo/assembler/SWEngineVector.h"

namespace SMITHWATERMAN {

namespace {
struct MaxNative {
  __m128i operator()(__m128i a, __m128i b) const { return _mm_max_epi32(a, b); }
};
}  // namespace

// Rows take twice the lanes where the processor allows.
void SWEngineRASSE4::fillRow(const detail::RowArgs& args) {
  if (detail::fillRowAVX2Supported()) detail::fillRowAVX2(args);
  else fillRowVector(args, MaxNative{});
}
void SWEngineARSSE4::fillRow(const detail::RowArgs& args) {
  if (detail::fillRowAVX2Supported()) detail::fillRowAVX2(args);
  else fillRowVector(args, MaxNative{});
}

bool SWEngineRASSE4::fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) {
  return fillMatrix16(args, picker);
}
bool SWEngineARSSE4::fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) {
  return fillMatrix16(args, picker);
}

}  // namespace SMITHWATERMAN
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
