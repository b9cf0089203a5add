/*
 * Writes the SV output lines: imprecise symbolic records, cross-referenced pairs of breakend
 * lines, and FASTQ records of junction sequences. The VCF writers take a counter owned by the
 * caller. writeImpreciseSV raises it by one per call, even when nothing is written, and
 * writeBNDPair raises it by two and uses the two values as the mate IDs. Both VCF writers take
 * their trailing sample column from secondSampleColumn, so single-sample output drops that column.
 */
#include "algo/TNsv/SvPrinters.h"

#include <algorithm>

#include "base/error.h"
#include "readdata/fasta/FAHandle.h"

namespace {

// In single-sample mode this returns the empty string, so the format's final %s adds no column;
// otherwise it returns the given column text.
const char* secondSampleColumn(const char* column) { return svSingleSample() ? "" : column; }

}  // namespace

void writeImpreciseSV(FILE* out, const char* type, const std::string& contig, uint32_t a, uint32_t b,
                      int32_t& counter, char refBase, bool toStderr, const std::string& mateContig,
                      FAHandle* reference) {
  // hi is one past the larger end. For example, a=500 and b=300 give lo=300 and hi=501, which
  // yields SVLEN 201 and END 501.
  const uint32_t lo = std::min(a, b), hi = std::max(a, b) + 1;
  ++counter;
  const bool sameContig = mateContig == "=" || mateContig == contig;
  // The counter is raised before this return, so an inter-contig record that goes unwritten is
  // still counted.
  if (!sameContig && !toStderr) return;
  // REF must be the reference base at POS: an item's own bases belong to
  // its side of the breakpoint, which for a deletion's right end is not
  // POS.
  char base = refBase;
  // Asks for the single base from lo-1 to lo. A thrown RuntimeError, or a count other than 1,
  // leaves refBase in place. POS 0 never reads the reference.
  if (reference && lo > 0) {
    try {
      char fetched;
      if (reference->getSequence(contig.c_str(), lo - 1, lo, &fetched) == 1) base = fetched;
    } catch (const RuntimeError&) {
    }
  }
  const char* second = secondSampleColumn("\t./.");
  if (sameContig) {
    std::fprintf(out,
                 "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;"
                 "END=%d\tGT\t./.%s\n",
                 contig.c_str(), int32_t(lo), base, type, 100, -100, 100, type, int32_t(hi - lo), -100, 100,
                 int32_t(hi), second);
  } else {
    // Inter-contig lines carry the mate contig as an extra second column and go to standard error,
    // never to `out`.
    std::fprintf(stderr,
                 "%s\t%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;"
                 "END=%d\tGT\t./.%s\n",
                 contig.c_str(), mateContig.c_str(), int32_t(lo), base, type, 100, -100, 100, type, int32_t(hi - lo),
                 -100, 100, int32_t(hi), second);
  }
}

void writeBNDPair(FILE* out, bool aIsL, bool bIsR, const BNDSide& a, const BNDSide& b, double score,
                  double threshold, int32_t& counter) {
  // Adding 0.5 and truncating rounds non-negative values half up. Score 29.6 gives q=30 and
  // threshold 30.0 gives t=30, so the line is PASS. Score 29.4 gives q=29 and FILTER "q30".
  const int32_t t = int32_t(threshold + 0.5), q = int32_t(score + 0.5);
  char filter[256];
  std::snprintf(filter, sizeof filter, "q%d", t);
  const char* filterText = q < t ? filter : "PASS";
  const char* second = secondSampleColumn("\t./.:.");
  // Builds a breakend ALT. Trace with ref 'A', ins "GT", mate chr2:100 and bracket '['. With
  // clipBefore false the result is "AGT[chr2:100[". With clipBefore true it is "[chr2:100[GTA".
  auto alt = [](bool clipBefore, char bracket, const BNDSide& self, const BNDSide& mate) {
    char text[1024];
    if (clipBefore)
      std::snprintf(text, sizeof text, "%c%s:%d%c%s%c", bracket, mate.chrom.c_str(), mate.pos, bracket,
                    self.ins.c_str(), self.ref);
    else
      std::snprintf(text, sizeof text, "%c%s%c%s:%d%c", self.ref, self.ins.c_str(), bracket, mate.chrom.c_str(),
                    mate.pos, bracket);
    return std::string(text);
  };
  // Each line takes its bracket from the other side's flank and its clip placement from its own.
  // The two lines therefore describe one join, each from its own end.
  const std::string alt1 = alt(aIsL, bIsR ? ']' : '[', a, b);
  const std::string alt2 = alt(!bIsR, aIsL ? '[' : ']', b, a);
  const char* format = "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n";
  // AD is reference reads (rd minus rct, floored at 0) followed by rct alt reads.
  std::fprintf(out, format, a.chrom.c_str(), a.pos, uint32_t(counter), a.ref, alt1.c_str(), q, filterText,
               uint32_t(counter + 1), std::max(a.rd - a.rct, 0), a.rct, second);
  std::fprintf(out, format, b.chrom.c_str(), b.pos, uint32_t(counter + 1), b.ref, alt2.c_str(), q, filterText,
               uint32_t(counter), std::max(b.rd - b.rct, 0), b.rct, second);
  counter += 2;
}

void writeJunctionFastq(const std::vector<AssembledJunction>& junctions, FILE* out, const char* prefix) {
  for (size_t i = 0; i < junctions.size(); ++i) {
    const AssembledJunction& j = junctions[i];
    std::fprintf(out, "@%s_L_%zu\n%s\n+\n%s\n", prefix, i, j.seq1.c_str(), j.seq1.c_str());
    std::fprintf(out, "@%s_R_%zu\n%s\n+\n%s\n", prefix, i, j.seq2.c_str(), j.seq2.c_str());
  }
}
