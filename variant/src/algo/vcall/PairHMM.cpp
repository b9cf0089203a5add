// The likelihood driver: engine choice, the per-thread engine pair and the
// loop over reads and haplotypes.
#include "algo/vcall/PairHMM.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// The reads of a call still to be claimed, open to the other calls on the
// same matrix once theirs are done: callers split a matrix into chunks of
// equal reads on pool threads, and without this the chunks that run last
// leave their threads' neighbours idle until the slowest chunk ends.  Rows
// do not depend on the thread or the other rows an engine scored, so a
// helped chunk fills the same values.
struct OpenRange {
  const PairHMM* hmm;
  const std::vector<ReadClip>* reads;
  const std::vector<Allele>* haplotypes;
  double* out;
  unsigned end;
  std::atomic<unsigned> next;
  std::atomic<int> helpers{0};  // other calls holding the range
};

std::mutex openRangesMutex;
std::vector<OpenRange*> openRanges;  // guarded by openRangesMutex

// The open range of the same matrix with the most reads left, held for the
// caller (helpers raised), or null.  A range with one read left is its own
// call's: taken, the call would only wait for the helper's row.
OpenRange* holdLargestOpenRange(const OpenRange& like) {
  std::lock_guard<std::mutex> lock(openRangesMutex);
  OpenRange* best = nullptr;
  unsigned bestLeft = 1;
  for (OpenRange* r : openRanges) {
    if (r->hmm != like.hmm || r->reads != like.reads || r->haplotypes != like.haplotypes || r->out != like.out)
      continue;
    const unsigned next = r->next.load(std::memory_order_relaxed);
    const unsigned left = next < r->end ? r->end - next : 0;
    if (left > bestLeft) best = r, bestLeft = left;
  }
  if (best) best->helpers.fetch_add(1, std::memory_order_relaxed);
  return best;
}

// Opens a call's range to the other calls on its matrix until close();
// the destructor also waits until every call that took reads of it has
// stored their rows, so the call returns with its rows filled.
class OpenRangeScope {
 public:
  explicit OpenRangeScope(OpenRange& range) : range_(range) {
    std::lock_guard<std::mutex> lock(openRangesMutex);
    openRanges.push_back(&range_);
  }
  ~OpenRangeScope() {
    close();
    for (int h; (h = range_.helpers.load(std::memory_order_acquire)) != 0;) range_.helpers.wait(h);
  }
  OpenRangeScope(const OpenRangeScope&) = delete;
  OpenRangeScope& operator=(const OpenRangeScope&) = delete;
  void close() {
    if (closed_) return;
    closed_ = true;
    std::lock_guard<std::mutex> lock(openRangesMutex);
    openRanges.erase(std::find(openRanges.begin(), openRanges.end(), &range_));
  }

 private:
  OpenRange& range_;
  bool closed_ = false;
};

// Releases a range held by holdLargestOpenRange.
struct HeldRange {
  OpenRange* range;
  ~HeldRange() {
    if (range->helpers.fetch_sub(1, std::memory_order_release) == 1) range->helpers.notify_all();
  }
};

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
  int scratchBytes = model.engineBufferSize(maxReadLen);
  primary->init(maxReadLen, maxHapLen, scratchBytes);
  // The fallback is sized once per call, when first needed: loading a read
  // drops every cell of the one before, so each pair it scores starts
  // afresh, and sizing it per pair would rewrite all its boundary cells
  // (most pairs of unrelated haplotypes fall back).
  bool fallbackSized = false;

  auto scoreRead = [&](unsigned i) {
    double* row = out + size_t(i) * nHaps;
    if (std::isnan(row[0])) return;  // filtered out by the caller
    const ReadClip& clip = reads[i];
    const int len = clip.eoff - clip.soff;
    if (len > maxReadLen) {
      // A longer read of another call's range: the engines grow (the bounds
      // change no value).
      maxReadLen = len;
      scratchBytes = model.engineBufferSize(maxReadLen);
      primary->init(maxReadLen, maxHapLen, scratchBytes);
      fallbackSized = false;
    }
    const bool flag = debug < 0 || (debug > 0 && size_t(debug - 1) / nHaps == i);
    model.setupRead(clip, primary, flag);
    const auto* bases = reinterpret_cast<const uint8_t*>(clip.read->getBases() + clip.soff);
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
  };

  if (debug != 0) {
    // Dumps come read by read, in order, from this thread.
    for (unsigned i = readBegin; i < readEnd; ++i) scoreRead(i);
    return;
  }
  OpenRange mine{hmm, &reads, &haplotypes, out, readEnd, {readBegin}};
  OpenRangeScope open(mine);
  for (unsigned i; (i = mine.next.fetch_add(1, std::memory_order_relaxed)) < readEnd;) scoreRead(i);
  open.close();
  // Then a read at a time from the other calls on the matrix, the one with
  // the most left first.
  while (OpenRange* other = holdLargestOpenRange(mine)) {
    const HeldRange held{other};
    const unsigned i = other->next.fetch_add(1, std::memory_order_relaxed);
    if (i < other->end) scoreRead(i);
  }
}
