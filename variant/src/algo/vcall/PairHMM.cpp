// The likelihood driver: engine choice, the per-thread engine pair and the
// loop over reads and haplotypes.
#include "algo/vcall/PairHMM.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "algo/vcall/PairHMMEngine.h"
#include "base/error.h"

namespace {

// The engines of one thread: deleted at thread exit, fallback first (members
// go in reverse order of declaration).
struct ThreadEngines {
  std::string name;
  std::unique_ptr<PairHMM::Engine> primary;
  std::unique_ptr<PairHMM::Engine> fallback;  // null when primary is double
  // The haplotype order of the current call; kept so that a call per read
  // does not allocate.
  std::vector<unsigned> hapOrder;
};

thread_local ThreadEngines threadEngines;

void initThreadEngines() {
  const std::string name = PairHMM::engineName();
  // checkEngineChoice has refused bad names at set-up; a caller that skipped
  // it still gets an orderly failure rather than a missing engine.
  std::unique_ptr<PairHMM::Engine> primary = PairHMM::Engine::create(name.c_str());
  if (!primary) throw RuntimeError(ERROR_MESSAGE("phmm=%s names no pair-HMM engine", name.c_str()));
  std::unique_ptr<PairHMM::Engine> fallback;
  if (name[0] != 'd') {
    std::string doubleName = name;
    doubleName[0] = 'd';
    fallback = PairHMM::Engine::create(doubleName.c_str());
  }
  threadEngines.fallback.reset();
  threadEngines.primary = std::move(primary);
  threadEngines.fallback = std::move(fallback);
  threadEngines.name = name;
}

bool selected(int debug, size_t cellIndex) { return debug < 0 || (debug > 0 && size_t(debug - 1) == cellIndex); }

}  // namespace

std::string PairHMM::engineName() {
  const char* choice = std::getenv("phmm");
  if (choice) return choice;
  return pairhmm::defaultEngineName(pairhmm::hostCpuBits());
}

void PairHMM::checkEngineChoice(const std::string& algoName) {
  pairhmm::checkEngineName(algoName, engineName(), pairhmm::hostCpuBits());
}

void pairhmm::checkEngineName(const std::string& algoName, const std::string& name, const CpuBits& bits) {
  switch (engineInstructionSet(name.c_str())) {
    case -1:
      throw InvalidArgument(ERROR_MESSAGE(
          "%s: phmm=%s names no pair-HMM engine (drh, frh, dhr, fhr, drhsse, frhsse, dhrsse, fhrsse, drhavx, "
          "frhavx, dhravx, fhravx)",
          algoName.c_str(), name.c_str()));
    case 1:
      if (!hasSSE41(bits))
        throw InvalidArgument(ERROR_MESSAGE("%s: phmm=%s needs SSE4.1 instructions, which this processor lacks",
                                            algoName.c_str(), name.c_str()));
      break;
    case 2:
      if (!hasAVX(bits))
        throw InvalidArgument(ERROR_MESSAGE("%s: phmm=%s needs AVX instructions, which this processor lacks",
                                            algoName.c_str(), name.c_str()));
      break;
  }
}

const char* PairHMM::threadEngineName() { return threadEngines.primary ? threadEngines.name.c_str() : nullptr; }

void PairHMM::computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& haplotypes, double* out, unsigned readBegin,
                                 unsigned readEnd, int debug) {
  const Model& model = hmm->model();
  const size_t nHaps = haplotypes.size();

  // Sorted by bases, a haplotype shares a long prefix with the one before
  // it, and the engine keeps the cells of that prefix.
  std::vector<unsigned>& order = threadEngines.hapOrder;
  order.resize(nHaps);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
    const Allele& x = haplotypes[a];
    const Allele& y = haplotypes[b];
    const int c = std::memcmp(x.bases, y.bases, size_t(std::min(x.length, y.length)));
    return c != 0 ? c < 0 : x.length < y.length;
  });

  int maxReadLen = 0, maxHapLen = 0, refIndex = -1;
  for (unsigned i = readBegin; i < readEnd; ++i) maxReadLen = std::max(maxReadLen, reads[i].eoff - reads[i].soff);
  for (size_t h = 0; h < nHaps; ++h) {
    maxHapLen = std::max(maxHapLen, int(haplotypes[h].length));
    if (haplotypes[h].reserved) refIndex = int(h);
  }

  if (!threadEngines.primary) initThreadEngines();
  Engine* primary = threadEngines.primary.get();
  Engine* fallback = threadEngines.fallback.get();
  const int scratchBytes = model.engineBufferSize(maxReadLen);
  primary->init(maxReadLen, maxHapLen, scratchBytes);
  // The fallback is sized once per call, when first needed: loading a read
  // drops every cell of the one before, so each pair it scores starts
  // afresh, and sizing it per pair would rewrite all its boundary cells
  // (most pairs of unrelated haplotypes fall back).
  bool fallbackSized = false;

  for (unsigned i = readBegin; i < readEnd; ++i) {
    double* row = out + size_t(i) * nHaps;
    if (std::isnan(row[0])) continue;  // filtered out by the caller
    const ReadClip& clip = reads[i];
    const bool flag = debug < 0 || (debug > 0 && size_t(debug - 1) / nHaps == i);
    model.setupRead(clip, primary, flag);
    const auto* bases = reinterpret_cast<const uint8_t*>(clip.read->getBases() + clip.soff);
    const int len = clip.eoff - clip.soff;
    for (unsigned h : order) {
      const Allele& hap = haplotypes[h];
      const auto* hapBases = reinterpret_cast<const uint8_t*>(hap.bases);
      if (selected(debug, size_t(i) * nHaps + h)) {
        std::fprintf(stderr, "%s\t", hap.reserved ? "REF" : "HAP");
        std::fwrite(hap.bases, 1, size_t(hap.length), stderr);
        std::fputc('\n', stderr);
      }
      double value = primary->compute(len, bases, hap.length, hapBases, flag);
      if (value < kFallbackThreshold && fallback) {
        // Set up afresh for this haplotype only: the primary engine keeps
        // its cells for the next one.
        if (!fallbackSized) {
          fallback->init(maxReadLen, maxHapLen, scratchBytes);
          fallbackSized = true;
        }
        model.setupRead(clip, fallback, flag);
        value = fallback->compute(len, bases, hap.length, hapBases, flag);
      }
      row[h] = value;
    }
    model.capLikelihoods(clip, row, int(nHaps), refIndex);
  }
}
