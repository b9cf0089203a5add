// The data layer of read-orientation learning: base and context tables,
// depth bins, per-context depth histograms, the per-site record with its
// alt-site table, shared by OrientationBias (which counts) and
// OrientationModel (which learns and filters).
//
//   DepthBins bins(1, maxDepth + 1, maxDepth);
//   ContextHistogram ref;
//   ref.init(allContexts(), bins);          // bins must outlive ref
//   ref.add("ACG", depth, 1);
//   ref.fold(canonicalContexts());          // before learning
//
// A site read on the reverse strand shows the reverse complement of its
// context, the complement of its alternate base and its F1R2 and F2R1 reads
// swapped; every table is therefore reduced to the 32 canonical contexts
// (those not greater than their reverse complement) before learning.
//
// The tables of contexts and keys are built once, on first use, and only
// read afterwards; every function here may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The names live in their own namespace: the coverage metrics have a
// DepthBins of their own.
namespace orientation {

// ---- Bases and contexts -----------------------------------------------

namespace detail {
constexpr std::array<uint8_t, 256> makeBaseCodes() {
  std::array<uint8_t, 256> codes{};
  for (auto& c : codes) c = 78;
  const char* letters = "ACGTND";
  for (int i = 0; i < 6; ++i) {
    codes[uint8_t(letters[i])] = uint8_t(i);
    codes[uint8_t(letters[i] + ('a' - 'A'))] = uint8_t(i);
  }
  return codes;
}
inline constexpr std::array<uint8_t, 256> kBaseCodes = makeBaseCodes();
}  // namespace detail

// 0..3 for A, C, G, T (either case), 4 for N, 5 for D, 78 for any other byte:
// a code above 3 is not a countable base.  Inline: it sits in the per-base
// loops of the counting engine.
inline uint8_t baseCode(char base) { return detail::kBaseCodes[uint8_t(base)]; }
// A->T, C->G, G->C, T->A; N and D (and anything else) give N.
char complementBase(char base);
std::string reverseComplement(const std::string& context);

// The 64 trinucleotides, first letter outermost: AAA, AAC, ... TTT.
const std::vector<std::string>& allContexts();
// The 32 of them not greater than their reverse complement, in the same order.
const std::vector<std::string>& canonicalContexts();
// The context itself when canonical, else its reverse complement; a text that
// is not one of the 64 contexts comes back unchanged.
const std::string& canonicalContextOf(const std::string& context);
bool isContext(const std::string& context);

// Alt keys "ACG_T_F1R2": context, alternate base (index 4), orientation
// ('1' or '2' at index 7).  For each context, each base other than its middle
// one, F1R2 then F2R1: 384 keys over all contexts, 192 over canonical ones.
const std::vector<std::string>& allAltKeys();
const std::vector<std::string>& canonicalAltKeys();
std::string altKey(const std::string& context, char alt, bool f1r2);
// Reverse-complemented context, complemented base, other orientation.
std::string partnerAltKey(const std::string& key);

// ---- Depth bins ---------------------------------------------------------

// Linear bins of depth: `count` lower bounds from `lowest` up to below
// `limit`; depths from the last bound up share the last bin.
struct DepthBins {
  int32_t lowest = 1;
  int32_t limit = 201;
  int32_t count = 200;
  std::vector<int32_t> bounds;
  // Bin of every depth from 0 to the last bound, -1 below the first bound.
  // 32-bit: a bin number above 32767 must not wrap.
  std::vector<int32_t> index;

  DepthBins() = default;
  DepthBins(int32_t lowest, int32_t limit, int32_t count);
  void build();
  int32_t binOf(int32_t depth) const;
};

// ---- Histograms ---------------------------------------------------------

struct HistogramRow {
  std::vector<int32_t> counts;  // one per bin
  int32_t total = 0;
};

class ContextHistogram {
 public:
  std::vector<std::string> keys;  // column order
  const DepthBins* bins = nullptr;
  std::map<std::string, HistogramRow> rows;

  // Every key gets a row of zeros.
  void init(const std::vector<std::string>& keyList, const DepthBins& depthBins);
  // Adds `count` sites of `depth` to the key's row; a key without a row is
  // ignored (a context with a letter other than A, C, G, T).
  void add(const std::string& key, int32_t depth, int32_t count);
  // Adds each non-canonical row into its canonical partner's row and drops
  // it; the key list becomes `canonicalKeys`.
  void fold(const std::vector<std::string>& canonicalKeys);
  // "depth" and the keys, then one line per bin: its lower bound and the
  // count of every key.
  void write(FILE* out) const;
};

// ---- Sites and the alt-site table ----------------------------------------

// One reference position of a counting step and one line of the alt-site
// table.
struct ContextSite {
  std::string context;
  int32_t baseCount[4] = {0, 0, 0, 0};  // reads per base A, C, G, T
  int32_t f1r2Count[4] = {0, 0, 0, 0};  // of which F1R2 reads
  int32_t refCount = 0, altCount = 0, refF1R2 = 0, altF1R2 = 0;
  int32_t depth = 0, indelCount = 0, medianMapQ = 0;
  std::vector<int32_t> mapQs;
  char alt = 'N';

  // Rewrites a site of a non-canonical context as its reverse-strand twin:
  // canonical context, complemented base, F1R2 and F2R1 counts swapped.
  void canonicalize();
};

using AltSiteMap = std::map<std::string, std::vector<ContextSite>>;

// The two header lines of the alt-site table.
void writeAltSiteHeader(FILE* out, const std::string& sample);
// One site; its depth column is refCount + altCount.
void writeAltSiteLine(FILE* out, const ContextSite& site);
// Every canonical context (each with a possibly empty list) and the sites of
// the table under their canonical context.  Sites of a context outside the
// 64 are dropped.  InvalidArgument "<name>: cannot open file <path>, <reason>"
// when the table cannot be opened.
AltSiteMap readAltSites(const std::string& path, const std::string& name);

}  // namespace orientation
