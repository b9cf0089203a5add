// Optimal scores against parasail, an independent aligner, when its library
// is installed (loaded at run time, so the build does not depend on it).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <random>
#include <string>

#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/SWEngines.h"

using namespace SMITHWATERMAN;

namespace {

// parasail's C interface, as far as used here.  Gap penalties are positive
// there and a gap of length k costs open + (k - 1) x extend, as here.
using AlignFn = void* (*)(const char* s1, int s1Len, const char* s2, int s2Len, int open, int extend,
                          const void* matrix);
using MatrixCreateFn = void* (*)(const char* alphabet, int match, int mismatch);
using MatrixFreeFn = void (*)(void*);
using ScoreFn = int (*)(const void*);
using ResultFreeFn = void (*)(void*);

struct Parasail {
  void* lib = nullptr;
  AlignFn nw = nullptr, sg = nullptr, sgDatabaseEnd = nullptr, sw = nullptr;
  MatrixCreateFn matrixCreate = nullptr;
  MatrixFreeFn matrixFree = nullptr;
  ScoreFn score = nullptr;
  ResultFreeFn resultFree = nullptr;

  Parasail() {
    for (const char* name : {"libparasail.so", "libparasail.so.8"})
      if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) return;
    nw = reinterpret_cast<AlignFn>(dlsym(lib, "parasail_nw"));
    sg = reinterpret_cast<AlignFn>(dlsym(lib, "parasail_sg"));
    sgDatabaseEnd = reinterpret_cast<AlignFn>(dlsym(lib, "parasail_sg_de"));
    sw = reinterpret_cast<AlignFn>(dlsym(lib, "parasail_sw"));
    matrixCreate = reinterpret_cast<MatrixCreateFn>(dlsym(lib, "parasail_matrix_create"));
    matrixFree = reinterpret_cast<MatrixFreeFn>(dlsym(lib, "parasail_matrix_free"));
    score = reinterpret_cast<ScoreFn>(dlsym(lib, "parasail_result_get_score"));
    resultFree = reinterpret_cast<ResultFreeFn>(dlsym(lib, "parasail_result_free"));
  }
  ~Parasail() {
    if (lib) dlclose(lib);
  }
  bool ok() const { return nw && sg && sgDatabaseEnd && sw && matrixCreate && matrixFree && score && resultFree; }

  // The alternate is parasail's query, the reference its database.
  int align(int32_t mode, const std::string& ref, const std::string& alt, const SWParameters& p) const {
    AlignFn fn = mode == SW_GLOBAL ? nw : mode == SW_GLOBAL_ALT ? sgDatabaseEnd : mode == SW_LOCAL ? sw : sg;
    void* matrix = matrixCreate("ACGTN", p.match, p.mismatch);
    void* result = fn(alt.data(), alt.size(), ref.data(), ref.size(), -p.gapOpen, -p.gapExtend, matrix);
    int s = score(result);
    resultFree(result);
    matrixFree(matrix);
    return s;
  }
};

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    if (rng() % 6 == 0) s.append(1 + rng() % 10, "ACGT"[rng() % 4]);
    else s += "ACGTN"[rng() % 50 == 0 ? 4 : rng() % 4];
  }
  s.resize(n);
  return s;
}

}  // namespace

TEST(SWPeer, ScoresMatchParasail) {
  Parasail parasail;
  if (!parasail.ok()) GTEST_SKIP() << "parasail not installed";
  const int32_t sets[][4] = {{200, -150, -260, -11}, {25, -50, -110, -6}, {10, -15, -30, -5}, {1, -4, -6, -1}};
  std::mt19937 rng(99);
  auto engine = makeEngine(defaultEngineName());
  for (int trial = 0; trial < 150; ++trial) {
    std::string ref = randomBases(rng, 1 + rng() % 300), alt;
    if (rng() % 3 == 0) {
      alt = randomBases(rng, 1 + rng() % 300);
    } else {
      alt = ref.substr(rng() % ref.size());
      size_t pos = rng() % alt.size();
      if (rng() % 2) alt.erase(pos, 1 + rng() % 30);
      else alt.insert(pos, randomBases(rng, 1 + rng() % 30));
      if (alt.empty()) alt = "C";
    }
    for (const auto& s : sets) {
      SWParameters p(s[0], s[1], s[2], s[3]);
      for (int32_t mode : {SW_CLIP_ENDS, SW_GLOBAL, SW_GLOBAL_ALT, SW_LOCAL}) {
        Cigar cigar;
        SWResult r(&cigar);
        engine->align(r, ref.data(), ref.size(), alt.data(), alt.size(), p, mode);
        // Here the border cells of the last column and bottom row are ends
        // too (nothing aligned, or the whole alternate as one gap); parasail
        // leaves them out.
        int want = parasail.align(mode, ref, alt, p);
        if (mode == SW_CLIP_ENDS) want = std::max(want, 0);
        if (mode == SW_GLOBAL_ALT) want = std::max<int>(want, p.gapOpen + (int(alt.size()) - 1) * p.gapExtend);
        ASSERT_EQ(r.score, want)
            << "trial " << trial << " mode " << mode << " scoring " << s[0] << " ref " << ref << " alt " << alt;
      }
    }
  }
}
