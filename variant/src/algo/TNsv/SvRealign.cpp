/*
 * Sends breakpoint sequences through an external aligner and folds the answer back. itemsToRealign
 * picks active items whose junction matches no resolved junction. writeAssemblyReads and
 * writeRealignmentReads then write FASTQ reads whose names encode a class, a contig or flank
 * letter, and an index. readRealignmentHits parses the aligner's SAM and uses those name parts to
 * update a hit slot or an assembly record. writeRealignedAssemblies and writeRealignedBreakends
 * finally turn the results into VCF lines. The queue vectors and the hit lists must stay the same
 * between writing and reading, because the index in each read name addresses both.
 */
#include "algo/TNsv/SvRealign.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "algo/TNsv/SvJunction.h"
#include "algo/TNsv/SvPrinters.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"

namespace {

// Equals the default of SvRealignHit::pos and means no placement yet.
constexpr int32_t kNoHit = 2147483647;

// The tags are the read-name prefixes. FS and FD are accepted when parsing but change nothing.
enum ReadClass { kRS, kDS, kIS, kDD, kID, kFS, kFD };
const std::map<std::string, ReadClass> kClasses{{"RS", kRS}, {"DS", kDS}, {"IS", kIS}, {"DD", kDD},
                                                {"ID", kID}, {"FS", kFS}, {"FD", kFD}};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t from = 0;
  // Every tab splits, so empty fields are kept: a line with n tabs gives n+1 fields.
  for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) f.push_back(line.substr(from, tab - from));
  f.push_back(line.substr(from));
  return f;
}

// Prefix, middle and index of "%s_%s_%d".  The middle is a contig name or a
// flank letter and may itself hold '_' (chrUn_KI270742v1): the prefix ends
// at the first '_' and the index begins after the last.
std::vector<std::string> nameParts(const std::string& name) {
  // For example, "RS_chrUn_KI270742v1_7" gives "RS", "chrUn_KI270742v1" and "7". A name with one
  // '_' gives two parts and one with none gives one part; readRealignmentHits rejects both.
  const size_t first = name.find('_'), last = name.rfind('_');
  if (first == std::string::npos) return {name};
  if (first == last) return {name.substr(0, first), name.substr(first + 1)};
  return {name.substr(0, first), name.substr(first + 1, last - first - 1), name.substr(last + 1)};
}

bool parseIndex(const std::string& text, size_t& out) {
  // Accepts only 1 to 9 plain digits, so the value fits in 32 bits. Signs, spaces or an empty
  // index make the record skipped.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = size_t(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

// Absolute difference, truncated to 32 bits.
uint32_t distance(int64_t a, int64_t b) { return uint32_t(a > b ? a - b : b - a); }

// Mean coverage of each sample over [v - 50, v + 50).
std::vector<float> coverageAround(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                  uint32_t v, const std::string& contig) {
  // The window is clamped at 0 for small positions: v=30 asks for 0..80, and v=200 asks for
  // 150..250.
  return sampleCoverages(readers, prefixes, v < 51 ? 0 : v - 50, v + 50, contig, "=");
}

void deactivate(PointMtStruct& item, std::vector<PMUGroup>& groups) {
  // An item in a group switches off the whole group; an ungrouped item switches off only itself.
  if (item.group >= 0) groups[size_t(item.group)].active = 0;
  else item.active = 0;
}

}  // namespace

void buildJunctionRecords(const PointMtStruct& item, JunctionSeq& forward, JunctionSeq& reverse) {
  // A left clip's alt bases come first, so its junction is altLen in; a right clip's ref bases
  // come first, so its junction is refLen in.
  forward.sequence = unpackFull(item);
  forward.junction = item.side == 'L' ? item.altLen : item.refLen;
  reverse.sequence = reverseComplement(forward.sequence);
  // The junction offset mirrors: 100 bases with the junction at 30 give a reverse junction at 70.
  reverse.junction = int32_t(forward.sequence.size()) - forward.junction;
}

bool junctionsAgree(const JunctionSeq& resolved, const JunctionSeq& item) {
  int32_t shift = 0;
  // Only the verdict is used; the shift that was found is discarded.
  return findOverlapShift(resolved.sequence, item.sequence, resolved.junction, item.junction, &shift);
}

SvRealignQueue itemsToRealign(SvEvidenceMap& evidence, const std::vector<PMUGroup>& groups,
                              const std::vector<JunctionSeq>& resolved) {
  SvRealignQueue queue;
  // The queue holds pointers into the evidence vectors. Those vectors must not be resized or
  // destroyed while the queue is in use.
  for (auto& [contig, items] : evidence)
    for (PointMtStruct& item : items) {
      if (!isActive(item, groups)) continue;
      JunctionSeq forward, reverse;
      buildJunctionRecords(item, forward, reverse);
      bool agrees = false;
      for (const JunctionSeq& r : resolved)
        if (junctionsAgree(r, forward) || junctionsAgree(r, reverse)) {
          agrees = true;
          break;
        }
      if (!agrees) queue[contig].push_back(&item);
    }
  return queue;
}

void writeAssemblyReads(const SvJunctionLists& lists, FILE* out) {
  // IS and DS records write only seq1, with the contig in the name. ID and DD records go out as
  // L/R pairs under a bare prefix. The SAM reader tells the two kinds apart by the middle name
  // part: a contig name versus "L" or "R".
  for (size_t i = 0; i < lists.IS.size(); ++i)
    std::fprintf(out, "@IS_%s_%zu\n%s\n+\n%s\n", lists.IS[i].contig.c_str(), i, lists.IS[i].seq1.c_str(),
                 lists.IS[i].seq1.c_str());
  writeJunctionFastq(lists.ID, out, "ID");
  for (size_t i = 0; i < lists.DS.size(); ++i)
    std::fprintf(out, "@DS_%s_%zu\n%s\n+\n%s\n", lists.DS[i].contig.c_str(), i, lists.DS[i].seq1.c_str(),
                 lists.DS[i].seq1.c_str());
  writeJunctionFastq(lists.DD, out, "DD");
}

void writeRealignmentReads(const std::vector<PointMtStruct*>& items, const std::string& contig,
                           const std::vector<PMUGroup>& groups, const SvEvidenceMap& evidence,
                           std::vector<SvRealignHit>& hits, FILE* out, int32_t clip1, int32_t support1, int32_t clip2,
                           int32_t support2) {
  // Every slot is reset so indexes stay aligned with `items`. A skipped item keeps pos kNoHit, and
  // because it wrote no read, it gets no SAM record.
  hits.assign(items.size(), SvRealignHit{});
  for (size_t i = 0; i < items.size(); ++i) {
    const PointMtStruct& x = *items[i];
    if (!isActive(x, groups)) continue;
    // Mean mapping quality is tmapq/rct, or 0 with no reads, which fails the 5.0 cut. For example,
    // tmapq 120 over rct 30 gives 4.0 and the item is skipped.
    const double meanMapq = x.rct == 0 ? 0.0 : double(x.tmapq) / double(x.rct);
    const int32_t support = countSupportReads(groups, evidence, {&x});
    // Either threshold pair admits the item. With clip1=50/support1=3 and clip2=20/support2=10,
    // altLen 30 with support 5 fails both pairs.
    if (meanMapq < 5.0 || !((support >= support1 && x.altLen > clip1) || (support >= support2 && x.altLen > clip2)))
      continue;
    const std::string alt = unpackAlt(x);
    // The name carries i, the position in `items`, which the SAM reader uses to find
    // queue[contig][i] and hits[contig][i].
    std::fprintf(out, "@RS_%s_%zu\n%s\n+\n%s\n", contig.c_str(), i, alt.c_str(), alt.c_str());
    hits[i].meanMapq = meanMapq;
    hits[i].support = support;
  }
}

int readRealignmentHits(const std::string& samPath, const SvRealignQueue& queue, std::vector<CoverageReader>& readers,
                        const std::vector<std::string>& prefixes, SvRealignHits& hits, SvJunctionLists& lists,
                        int64_t maxSize, bool freeSingleReads) {
  std::ifstream in(samPath);
  if (!in) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", samPath.c_str(), std::strerror(errno)));
  // With exactly two sample prefixes, IS and ID placements are chosen by coverage ratio; otherwise
  // they are chosen by position.
  const bool twoSamples = prefixes.size() == 2;
  // These collect one DD or ID record's placements across its reads and are reset when the index
  // changes. A record's L reads must therefore arrive before its R reads, as they are written.
  CandidatePositions candidates;
  PartnerCoverage partners;
  float best = 0;
  int64_t lastDD = -1, lastID = -1;
  for (std::string line; std::getline(in, line);) {
    // Skips header and blank lines, and strips the CR from CRLF files.
    if (line.empty() || line[0] == '@') continue;
    if (line.back() == '\r') line.pop_back();
    const std::vector<std::string> f = splitTabs(line);
    // Fewer than 11 fields is not a SAM alignment line. The function returns -1, and whatever was
    // already folded stays.
    if (f.size() < 11) {
      std::string text = "Wrong line from: " + samPath + ":";
      for (const std::string& field : f) text += " " + field;
      std::fprintf(stderr, "%s\n", text.c_str());
      return -1;
    }
    const int flag = std::atoi(f[1].c_str());
    // Unmapped records (flag 4) carry no placement.
    if (flag & 4) continue;
    const std::vector<std::string> parts = nameParts(f[0]);
    if (parts.size() != 3) {
      std::string text = "Wrong Qname:";
      for (const std::string& p : parts) text += " " + p;
      std::fprintf(stderr, "%s\n", text.c_str());
      return -1;
    }
    const auto cls = kClasses.find(parts[0]);
    if (cls == kClasses.end()) {
      std::fprintf(stderr, "Unrecognized SV prefix: %s\n", parts[0].c_str());
      continue;
    }
    const bool reverse = (flag & 16) != 0;
    const std::string& rname = f[2];
    const ReadClass c = cls->second;
    // RS reads (unless freeSingleReads is set), DS reads and IS reads count only as forward hits
    // on the contig named in the read.
    if (((c == kRS && !freeSingleReads) || c == kDS || c == kIS) && (reverse || rname != parts[1])) continue;
    size_t index = 0;
    if (!parseIndex(parts[2], index)) continue;
    const int64_t pos = std::atoll(f[3].c_str());
    // Side 1 means a forward hit and 0 a reverse hit; it indexes the two-entry candidate and
    // partner arrays.
    const int32_t side = reverse ? 0 : 1;
    switch (c) {
      case kRS: {
        const auto items = queue.find(parts[1]);
        const auto hitList = hits.find(parts[1]);
        if (items == queue.end() || hitList == hits.end() || index >= items->second.size() ||
            index >= hitList->second.size())
          break;
        SvRealignHit& hit = hits[parts[1]][index];
        const PointMtStruct& item = *items->second[index];
        const bool onOwn = rname == parts[1], keptOnOwn = hit.contig == parts[1];
        // The first hit is always taken. After that, a hit on the item's own contig replaces one
        // kept elsewhere, and between two own-contig hits the nearer one wins. For example, item
        // at 10,000 with 10,900 kept: a new hit at 9,500 is 500 away versus 900, so it replaces
        // the old one. An off-contig hit never replaces an existing hit.
        if (hit.pos == kNoHit || (onOwn && !keptOnOwn) ||
            (onOwn && keptOnOwn && distance(pos, item.pos) < distance(hit.pos, item.pos))) {
          hit.contig = rname;
          hit.pos = int32_t(pos);
          hit.mapq = std::atoi(f[4].c_str());
          hit.reverse = reverse;
        }
        break;
      }
      case kDS: {
        if (index >= lists.DS.size()) break;
        AssembledJunction& r = lists.DS[index];
        // Moves pos2 only nearer to pos1. With pos1 5000 and pos2 8000, a hit at 6000 is 1000 away
        // versus 3000, so pos2 becomes 6000.
        if (distance(pos, r.pos1) < distance(r.pos2, r.pos1)) r.pos2 = uint32_t(pos);
        break;
      }
      case kIS: {
        if (index >= lists.IS.size()) break;
        AssembledJunction& r = lists.IS[index];
        // v is the junction's reference position and t its signed distance from pos2 along the
        // orientation. For example, pos 1000, junction1 40, pos2 900 and orientation 1 give v=1040
        // and t=140; a negative t or one above maxSize is dropped.
        const int64_t v = pos + r.junction1;
        const int64_t t = (v - int64_t(r.pos2)) * r.orientation;
        if (t < 0 || t > maxSize) break;
        if (twoSamples) {
          std::vector<float> coverage = coverageAround(readers, prefixes, uint32_t(v), r.contig);
          const float ratio = coverageRatio(coverage);
          // The lowest coverage ratio seen wins. Its coverage goes to coverage1 when the
          // orientation is -1, and otherwise to coverage2.
          if (ratio < r.ratio1) {
            r.ratio1 = ratio;
            r.pos1 = uint32_t(v);
            (r.orientation == -1 ? r.coverage1 : r.coverage2) = std::move(coverage);
          }
        } else if (t < int64_t(r.pos1) + r.junction1 - int64_t(r.pos2)) {
          r.pos1 = uint32_t(v);
        }
        break;
      }
      case kDD: {
        if (index >= lists.DD.size()) break;
        AssembledJunction& r = lists.DD[index];
        if (parts[1] == "L") {
          // An L flank's junction is at its right end: a forward hit adds seq1's length, while a
          // reverse hit uses pos as is. The R flank at 415 mirrors this with seq2.
          const int64_t v = reverse ? pos : pos + int64_t(r.seq1.size());
          // The first L read of a new index discards the previous record's candidates.
          if (int64_t(index) != lastDD) candidates.clear();
          lastDD = int64_t(index);
          candidates[rname][size_t(side)].push_back(uint32_t(v));
        } else if (parts[1] == "R") {
          const int64_t v = reverse ? pos + int64_t(r.seq2.size()) : pos;
          placeByNearestPosition(r, candidates, uint32_t(v), side, readers, prefixes, rname);
        }
        break;
      }
      case kID: {
        if (index >= lists.ID.size()) break;
        AssembledJunction& r = lists.ID[index];
        if (parts[1] == "R") {
          // Junction position on the reference: a forward hit adds junction2, while a reverse hit
          // adds the bases after the junction (length minus junction2).
          const int64_t v = reverse ? pos + int64_t(r.seq2.size()) - r.junction2 : pos + r.junction2;
          if (twoSamples)
            placeByCoverageRatio(r, partners, best, coverageAround(readers, prefixes, uint32_t(v), rname),
                                 uint32_t(v), side, rname);
          else
            placeByNearestPosition(r, candidates, uint32_t(v), side, readers, prefixes, rname);
        } else if (parts[1] == "L") {
          const int64_t v = reverse ? pos + int64_t(r.seq1.size()) - r.junction1 : pos + r.junction1;
          // A new index starts afresh. In two-sample mode the partner table is cleared and best
          // starts at the record's own ratio sum.
          if (int64_t(index) != lastID) {
            if (twoSamples) {
              partners.clear();
              best = r.ratio1 + r.ratio2;
            } else {
              candidates.clear();
            }
          }
          lastID = int64_t(index);
          if (twoSamples) {
            auto entry = partners.find(rname);
            // Both sides of a new contig entry start with r.coverage1 and position 2147483647, the
            // largest uint32 below 2^31.
            if (entry == partners.end())
              entry = partners.emplace(rname, std::array<CoveragePartner, 2>{CoveragePartner{r.coverage1, 2147483647u},
                                                                              CoveragePartner{r.coverage1, 2147483647u}})
                          .first;
            std::vector<float> coverage = coverageAround(readers, prefixes, uint32_t(v), rname);
            CoveragePartner& kept = entry->second[size_t(side)];
            // For each contig and strand side, the L placement with the lower coverage ratio is
            // kept.
            if (coverageRatio(coverage) < coverageRatio(kept.coverage)) {
              kept.coverage = std::move(coverage);
              kept.position = uint32_t(v);
            }
          } else {
            candidates[rname][size_t(side)].push_back(uint32_t(v));
          }
        }
        break;
      }
      case kFS:
      case kFD:
        break;
    }
  }
  return 0;
}

void writeRealignedAssemblies(const SvJunctionLists& lists, FILE* out, int32_t& counter, int64_t minSize,
                              int64_t maxSize, FAHandle* reference) {
  // IS and ID records become inversions.
  for (const auto* list : {&lists.IS, &lists.ID})
    for (const AssembledJunction& r : *list) {
      // For example, pos1 2000 and pos2 1500 give pos 1500, end 2001 and size 501. Passing end-1
      // lets writeImpreciseSV add the one back.
      const int64_t pos = std::min(r.pos1, r.pos2), end = int64_t(std::max(r.pos1, r.pos2)) + 1;
      const int64_t size = end - pos;
      if (size < minSize || size > maxSize) continue;
      // REF is the reference base at POS, not a base of the record.
      writeImpreciseSV(out, "INV", r.contig, uint32_t(pos), uint32_t(end - 1), counter, r.refBase, false, "=",
                       reference);
    }
  for (const auto* list : {&lists.DS, &lists.DD})
    for (const AssembledJunction& r : *list) {
      int64_t p = r.pos1, q = r.pos2;
      // Orientation 1 swaps the ends, so p is always the flank that carries junction1.
      if (r.orientation == 1) std::swap(p, q);
      // For example, orientation -1, pos1 5000, pos2 3000 and junction1 40 give x=4961, q=3000 and
      // size 1961. Because q<p this is a DEL, written from 3000 to 4960.
      const int64_t x = p + 1 - r.junction1;
      const int64_t size = x > q ? x - q : q - x;
      if (size < minSize || size > maxSize) continue;
      writeImpreciseSV(out, q < p ? "DEL" : "DUP", r.contig, uint32_t(std::min(x, q)), uint32_t(std::max(x, q) - 1),
                       counter, r.refBase, true, "=", reference);
    }
}

namespace {

// Returns the reference base at 1-based pos. Otherwise it returns fallback, which is also what pos
// 0 always gives.
char baseAt(FAHandle* reference, const std::string& contig, uint32_t pos, char fallback) {
  char fetched = 0;
  if (reference && pos > 0) {
    try {
      if (reference->getSequence(contig.c_str(), pos - 1, pos, &fetched) == 1) return fetched;
    } catch (const RuntimeError&) {
    }
  }
  return fallback;
}

// An imprecise breakend pair between an item's breakpoint and where its
// clipped bases aligned on another contig.  A right clip leaves the
// reference after its point, a left clip enters it there; a reverse-strand
// hit joins the mate's reverse complement.
void writeImpreciseBnd(FILE* out, const std::string& contig, uint32_t pos, char side, const SvRealignHit& hit,
                       char refA, char refB, int32_t& counter) {
  const std::string a = contig + ":" + std::to_string(pos), b = hit.contig + ":" + std::to_string(hit.pos);
  const std::string A(1, refA), B(1, refB);
  std::string altA, altB;
  // For example, side R with a forward hit at chr5:200 from chr1:1000, bases A and C, gives
  // "A[chr5:200[" on chr1 and "]chr1:1000]C" on chr5.
  if (side == 'R') {
    altA = hit.reverse ? A + "]" + b + "]" : A + "[" + b + "[";
    altB = hit.reverse ? B + "]" + a + "]" : "]" + a + "]" + B;
  } else {
    altA = hit.reverse ? "[" + b + "[" + A : "]" + b + "]" + A;
    altB = hit.reverse ? "[" + a + "[" + B : B + "[" + a + "[";
  }
  const char* second = svSingleSample() ? "" : "\t./.";
  // QUAL is fixed at 100. The two lines carry IDs counter and counter+1, and each names the other
  // as MATEID.
  std::fprintf(out, "%s\t%u\tbnd_%d\t%c\t%s\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=BND;MATEID=bnd_%d;SOMATIC\tGT\t./.%s\n",
               contig.c_str(), pos, counter, refA, altA.c_str(), counter + 1, second);
  std::fprintf(out, "%s\t%u\tbnd_%d\t%c\t%s\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=BND;MATEID=bnd_%d;SOMATIC\tGT\t./.%s\n",
               hit.contig.c_str(), uint32_t(hit.pos), counter + 1, refB, altB.c_str(), counter, second);
  counter += 2;
}

}  // namespace

void writeRealignedBreakends(const SvRealignQueue& queue, const SvRealignHits& hits, FILE* out, int32_t& counter,
                             int32_t& bndCounter, std::vector<PMUGroup>& groups, std::vector<JunctionSeq>& junctions,
                             bool fusions, int64_t minSize, int64_t maxSize, FAHandle* reference) {
  for (const auto& [contig, items] : queue) {
    const auto found = hits.find(contig);
    if (found == hits.end()) {
      std::fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
      continue;
    }
    const std::vector<SvRealignHit>& list = found->second;
    for (size_t i = 0; i < items.size() && i < list.size(); ++i) {
      PointMtStruct& x = *items[i];
      const SvRealignHit& hit = list[i];
      if (hit.pos == kNoHit || !isActive(x, groups)) continue;
      const int64_t p = x.pos, c = x.altLen, h = hit.pos;
      const std::string alt = unpackAlt(x);
      const char first = alt.empty() ? 'N' : alt[0];
      if (hit.contig != contig) {
        if (fusions) {
          // A right clip's breakpoint base is the one before pos, while a left clip's is pos
          // itself. REF falls back to the first clipped base, or to 'N' for the mate.
          const uint32_t at = x.side == 'R' ? uint32_t(p - 1) : uint32_t(p);
          writeImpreciseBnd(out, contig, at, x.side, hit, baseAt(reference, contig, at, first),
                            baseAt(reference, hit.contig, uint32_t(h), 'N'), bndCounter);
          // The breakend pair uses bndCounter for its IDs but also raises the SV counter by one.
          ++counter;
        }
      } else {
        // For a right clip the span runs from the item to the hit. For a left clip it runs from
        // the end of the clipped bases (h+c) to the item. For example, side R, p=10,000 and
        // h=12,000 give size 2000 and a DEL from 10,000 to 11,999.
        const int64_t a = x.side == 'R' ? p : h + c, b = x.side == 'R' ? h : p;
        const int64_t size = a > b ? a - b : b - a;
        if (size >= minSize && size <= maxSize)
          writeImpreciseSV(out, a < b - 1 ? "DEL" : "DUP", contig, uint32_t(std::min(a, b)),
                           uint32_t(std::max(a, b) - 1), counter, first, true, "=", reference);
      }
      // Runs even when no line was written (out of bounds, or fusions off). The item's ref+alt
      // junction is recorded at refLen whatever its side, and the item then drops out as inactive.
      junctions.push_back({unpackRef(x) + alt, x.refLen});
      deactivate(x, groups);
    }
  }
}
