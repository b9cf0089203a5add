// Single breakends across samples.  Samples often report one junction with a
// different number of bases before (or after) the '.', so a breakend ALT is
// folded into a longer one of the same kind when its bases are part of the
// longer one's at the junction and their haplotypes (BNDHAP: bases, '|',
// CIGAR) agree on enough bases next to it; the kept haplotype is cut down to
// the part both support.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/vcall/DUDOvover.h"

namespace {

bool isBreakend(const Allele& a) { return a.length > 0 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.'); }

// Item k (0-based) of the record's first BNDHAP value, "" when there is none.
std::string haplotypeItem(const VCFCache::Event& event, int k) {
  for (VCFCache::Event::FieldIter it(event, -1); it.valid(); it.next()) {
    if (it.keyLength != 6 || std::memcmp(it.key, "BNDHAP", 6) != 0) continue;
    if (!it.value) return {};
    const char* p = it.value;
    const char* end = p + it.valueLength;
    for (int i = 0; i < k; ++i) {
      p = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
      if (!p) return {};
      ++p;
    }
    const char* stop = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
    return std::string(p, stop ? stop : end);
  }
  return {};
}

}  // namespace

void clipCigarToQuery(std::vector<uint32_t>& cigar, int from, int to) {
  Cigar kept;
  int64_t q = 0;
  for (uint32_t e : cigar) {
    if (q >= to) break;
    const uint32_t op = Cigar::getOp(e);
    const int64_t length = Cigar::getLength(e);
    const bool query = Cigar::consumesQuery(op);
    const int64_t next = query ? q + length : q;
    if (next > from) {
      const int64_t part = query ? std::min<int64_t>(next, to) - std::max<int64_t>(q, from) : length;
      if (part > 0) kept.pushMerge(uint32_t(part), op);
    }
    q = next;
  }
  cigar.assign(kept.begin(), kept.end());
}

void DUDOvover::Engine::mergeBndHap(int pos, std::vector<SiteInput>& inputs) {
  mergedAlts.clear();
  bndHaps.clear();
  // Each collected ALT carries input m and ALT k as m + k * N until it is
  // placed, so that its record's BNDHAP item can be found.
  const int n = int(inputs.size());
  std::vector<Allele*> collected;
  for (int m = 0; m < n; ++m) {
    SiteInput& in = inputs[size_t(m)];
    if (!in.event || in.event->pos != uint32_t(pos)) continue;
    for (size_t k = 0; k < in.alts.size(); ++k) {
      Allele& a = in.alts[k];
      if (a.length == 1 && (a.bases[0] == Allele::kNonRefCode || a.bases[0] == '*')) continue;
      if (!isBreakend(a)) continue;
      a.reserved = m + int(k) * n;
      collected.push_back(&a);
    }
  }
  std::stable_sort(collected.begin(), collected.end(),
                   [](const Allele* x, const Allele* y) { return x->length < y->length; });

  // Longest first: every breakend already merged is at least as long as the
  // one being placed, so only the shorter one can be folded.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    Allele& a = **it;
    const int m = a.reserved % n, k = a.reserved / n;
    std::string h = haplotypeItem(*inputs[size_t(m)].event, k);
    bool folded = false;
    for (size_t l = 0; l < mergedAlts.size() && !folded; ++l) {
      const Allele& b = mergedAlts[l];
      std::string& hb = bndHaps[l];
      assert(a.length <= b.length && "a.len <= b.len");
      const size_t pa = h.find('|'), pb = hb.find('|');
      if (pa == std::string::npos || pb == std::string::npos) continue;
      const size_t shortBases = size_t(a.length - 1);
      const bool trailing = a.bases[a.length - 1] == '.' && b.bases[b.length - 1] == '.' &&
                            std::memcmp(a.bases, b.bases, shortBases) == 0;
      const bool leading = !trailing && a.bases[0] == '.' && b.bases[0] == '.' &&
                           std::memcmp(a.bases + 1, b.bases + b.length - shortBases, shortBases) == 0;
      if (!trailing && !leading) continue;
      // The shared haplotype bases next to the junction: before the '|' of
      // a trailing-dot pair, from the start of a leading-dot pair.
      size_t overlap = 0;
      if (trailing) {
        while (overlap < pa && overlap < pb && h[pa - overlap - 1] == hb[pb - overlap - 1]) ++overlap;
      } else {
        while (overlap < pa && overlap < pb && h[overlap] == hb[overlap]) ++overlap;
      }
      if (overlap < size_t(options->bndHapMinOverlap)) continue;
      const size_t start = trailing ? pb - overlap : 0;
      const bool whole = trailing ? start == 0 : overlap == pb;
      if (!whole) {
        Cigar cigar(hb.substr(pb + 1));
        const int to = trailing ? int(pb) - 2 + b.length : int(overlap) - 2 + b.length;
        clipCigarToQuery(cigar, int(start), to);
        hb = hb.substr(start, overlap) + '|' + cigarToString(cigar);
      }
      a.bases = b.bases;
      a.length = b.length;
      a.reserved = int(l);
      folded = true;
    }
    if (folded) continue;
    if (h.empty()) {
      // Without a haplotype the breakend has no merged counterpart.
      a.reserved = -1;
      continue;
    }
    a.reserved = int(mergedAlts.size());
    mergedAlts.push_back(a);
    bndHaps.push_back(std::move(h));
  }
}
