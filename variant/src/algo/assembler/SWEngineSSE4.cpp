#include <smmintrin.h>
#include <tmmintrin.h>

#include "algo/assembler/SWEngines.h"

// Only the code below is built for the vector instruction set; everything
// included above stays baseline, so no shared inline code carries it.
#pragma GCC push_options
#pragma GCC target("sse4.1,ssse3")
#include "algo/assembler/SWEngineVector.h"

namespace SMITHWATERMAN {

namespace {
struct MaxNative {
  __m128i operator()(__m128i a, __m128i b) const { return _mm_max_epi32(a, b); }
};
}  // namespace

void SWEngineRASSE4::fillRow(const detail::RowArgs& args) { fillRowVector(args, MaxNative{}); }
void SWEngineARSSE4::fillRow(const detail::RowArgs& args) { fillRowVector(args, MaxNative{}); }

bool SWEngineRASSE4::fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) {
  return fillMatrix16(args, picker, workNarrow_.data(), workBases_.data());
}
bool SWEngineARSSE4::fillMatrix(const detail::MatrixArgs& args, detail::EndPicker& picker) {
  return fillMatrix16(args, picker, workNarrow_.data(), workBases_.data());
}

}  // namespace SMITHWATERMAN
#pragma GCC pop_options
