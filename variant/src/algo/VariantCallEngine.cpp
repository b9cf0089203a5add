// The caller engine: per-shard temporary output, record emission with
// genotype fields, dbSNP identifiers and annotations, and gVCF
// reference-confidence blocks.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "algo/VariantCallAlgo.h"
#include "algo/annotator/ReadRules.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/Contig.h"
#include "readdata/read/CigarWalker.h"

namespace {

// -10 * v rounded half away from zero, clamped to the int range.
int phredRound(double v) {
  // Example: v = -2.34 gives 23.4, rounded to 23; v = -0.05 gives 0.5, rounded away from zero to
  // 1.
  double x = std::round(-10.0 * v);
  if (!(x > double(INT_MIN))) return INT_MIN;  // NaN and -inf end low
  // A log10 likelihood of -inf becomes +inf here and is clamped to INT_MAX.
  if (x >= double(INT_MAX)) return INT_MAX;
  return int(x);
}

// Only upper-case bases count, so lower-case bases and N add nothing to DP.
bool isAcgt(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The read's base at reference position pos, or 0: from the first aligned
// (match) element covering pos.  For a short fragment read by both mates
// from opposite strands, bases past the fragment's end are adaptor and give
// nothing.
char readBaseAt(Read* read, int32_t pos) {
  int32_t spanStart = read->pos, spanEnd = read->end;
  const uint32_t f = read->flag;
  // SAM flag bits: 0x1 paired, 0x4 read unmapped, 0x8 mate unmapped, 0x10 read reverse, 0x20 mate
  // reverse.
  const bool bothMapped = (f & 0x1) && !(f & 0x4) && !(f & 0x8);
  const bool oneReverse = ((f & 0x10) != 0) != ((f & 0x20) != 0);
  // isize may be negative here; only a non-zero insert of at most 100 trims the span.
  if (bothMapped && oneReverse && read->isize != 0 && read->isize <= 100) {
    if (!(f & 0x10)) {
      // Forward read: the span ends at the fragment end. Example: pos 1000, end 1100, isize 80
      // gives spanEnd 1080.
      if (int64_t(read->mpos) + read->isize >= read->pos)
        spanEnd = std::min(spanEnd, read->pos + std::abs(read->isize));
    } else if (read->end > read->mpos + 1) {
      // Reverse read reaching past the mate's start: bases before the mate's start are not used.
      spanStart = std::max(spanStart, read->mpos);
    }
  }
  // Positions trimmed off as adaptor, or outside the alignment, give no base.
  if (pos < spanStart || pos >= spanEnd) return 0;
  CigarWalker w;
  CigarWalker::init(*read, w, spanStart, spanEnd, kCigarKindMatch);
  const char* bases = read->getBases();
  while (CigarWalker::next(*read, w)) {
    // Match elements ending at or before pos are passed over; the first that reaches past pos
    // decides.
    if (w.refEnd <= pos) continue;
    // The first such element starts after pos, so pos lies in a deletion or skip and has no base.
    if (w.refBegin > pos) return 0;
    // Offset into the element. Example: element ref [200, 250) at query 10, pos 205 gives
    // bases[15].
    return bases[w.queryBegin + (pos - w.refBegin)];
  }
  return 0;
}

// A read without a read group gives -1.
int sampleOf(const Read* read) { return read->readGroup ? read->readGroup->sampleIndex : -1; }

}  // namespace

bool dbsnpAlleleMatches(const Allele& eventRef, const Allele& eventAlt, const Allele& recordRef,
                        const Allele& recordAlt) {
  const int32_t ne = eventAlt.length, na = recordAlt.length, le = eventRef.length, lr = recordRef.length;
  // Both pairs must change the length by the same amount. Example: event A>AT and record AG>ATG
  // both add one base.
  if (ne - na != le - lr) return false;
  const int32_t common = std::min(ne, na);
  // In the example the common prefix "AT" of both ALTs agrees.
  if (std::memcmp(eventAlt.bases, recordAlt.bases, size_t(common)) != 0) return false;
  // The longer ALT carries trailing reference bases beyond the other's REF.
  if (na > ne) return std::memcmp(recordAlt.bases + ne, recordRef.bases + le, size_t(na - ne)) == 0;
  // Mirror case: the event's ALT is the longer one, and its extra bases are checked against the
  // record's REF past the event's REF length.
  if (ne > na) return std::memcmp(eventAlt.bases + na, eventRef.bases + lr, size_t(ne - na)) == 0;
  return true;
}

// Scalar options are copied by value; tables such as header, annotators, samples and GQ bands are
// pointed at in the algorithm.
VariantCallAlgo::Engine::Engine(const AlgoContext& ctx, VariantCallAlgo* algo)
    : Algo::Engine(ctx, algo),
      caller(algo),
      header(&algo->header),
      annotators(&algo->annotators),
      samples(&algo->samples),
      sampleIds(&algo->sampleIds),
      sampleIndexById(&algo->sampleIndexById),
      outputFile(algo->outputFile),
      callConf(algo->callConf),
      emitConf(algo->emitConf),
      emitMode(algo->emitMode),
      genotypeModel(algo->genotypeModel),
      varTypes(algo->varTypes),
      gqBands(&algo->gqBands),
      priors(algo->priors) {
  current.clear(0);
  // first starts as the unset marker: no block has been set aside yet.
  first.clear(GQBlock::kUnsetStart);
  // Each engine gets its own writer clone and its own dbSNP and given caches, which begin then
  // positions on the shard's contig.
  if (algo->writer) writer = static_cast<GVCFWriter*>(algo->writer->clone());
  if (algo->dbsnp) dbsnp = new VCFCache(*algo->dbsnp);
  if (algo->given) given = new VCFCache(*algo->given);
}

VariantCallAlgo::Engine::~Engine() {
  delete writer;
  delete dbsnp;
  delete given;
}

void VariantCallAlgo::Engine::begin() {
  Algo::Engine::begin();
  if (writer) {
    // A shard writer cannot write to standard output: its temporary file
    // is named after the process instead.
    std::string base = outputFile == "-" ? "stdout" + std::to_string(::getpid()) : outputFile;
    // The temporary name is made from the output name, or from "stdout" plus the process id when
    // the output is standard output.
    tempFile = tempfile(base, 0);
    writer->open(tempFile.c_str());
    writer->beginContig(ctx->shard.contig);
  }
  // Block state is reset per shard so that nothing from an earlier shard carries into this one.
  first.clear(GQBlock::kUnsetStart);
  current.clear(0);
  dbsnpEvents.clear();
  if (dbsnp) dbsnp->setContig(ctx->shard.contig);
  if (given) given->setContig(ctx->shard.contig);
}

Algo::Result* VariantCallAlgo::Engine::done() {
  const uint32_t shardEnd = ctx->shard.end;
  // The contig's last block cannot continue into another shard.
  if (current.isSet() && ctx->contig && shardEnd >= ctx->contig->length) flushRefBlock();
  // When nothing was set aside, first becomes an empty block at the open block's start, or at the
  // shard end when no block is open; the result's first is then never the unset marker.
  if (firstIsNone()) {
    uint32_t a = current.start;
    if (!current.isSet()) {
      current.start = current.end = shardEnd;
      a = shardEnd;
    }
    first.clear(a);
  }
  // Without a writer there is nothing to join: state is reset and no result is returned.
  if (!writer) {
    first.clear(GQBlock::kUnsetStart);
    current.clear(0);
    return nullptr;
  }
  auto* r = new Result;
  r->tempFile = tempFile;
  // The set-aside first block and the still-open last block go to the result for the join in shard
  // order.
  r->first = std::move(first);
  r->last = std::move(current);
  first.clear(GQBlock::kUnsetStart);
  current.clear(0);
  // endContig receives the result before the file is closed.
  writer->endContig(*r);
  writer->close();
  return r;
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& rec) {
  if (!writer) return;
  rec.print(writer->out, samples);
  // Each written record's [pos, end) is added to the writer's queue for the index.
  writer->queue.add(uint32_t(rec.pos), uint32_t(rec.end));
  if (writer->out->errorCode() != 0) {
    std::perror(tempFile.c_str());
    throw RuntimeError(ERROR_MESSAGE("%s: failed to write to temp file", caller->name.c_str()));
  }
}

int VariantCallAlgo::Engine::computeQual(const Allele& ref, std::vector<Allele>& alts,
                                         std::vector<SampleLikelihoods>& sampleData, double& qual, bool isSnp) {
  // Passes the engine's copies of the options and whether a given-allele VCF is open.
  return ::computeQual(priors, alleleFrequency, given != nullptr, ref, alts, sampleData, qual, emitMode, callConf,
                       emitConf, genotypeModel, isSnp);
}

void VariantCallAlgo::Engine::emitVariant(int32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                          std::vector<SampleLikelihoods>& genotypes, const ReadList* pileup,
                                          double qual, const std::vector<ReadClip>* clips,
                                          const double* likelihoods) {
  // Uses the window and dbSNP events that the caller's exec filled in on this engine.
  emitVariantRecord(ctx->shard.contig, pos, ref, alts, genotypes, qual, pileup, clips, likelihoods, refStart, refEnd,
                    refBases, dbsnpEvents);
}

char VariantCallAlgo::Engine::baseAt(int32_t pos, int32_t start, int32_t end, const std::vector<char>& bases) const {
  // '.' for positions outside the window or past the stored bases.
  if (pos < start || pos >= end || size_t(pos - start) >= bases.size()) return '.';
  return bases[size_t(pos - start)];
}

void VariantCallAlgo::Engine::fillSiteContext(AnnotationContext& context, const char* contig, int32_t pos,
                                              const Allele& ref, const std::vector<Allele>& alts,
                                              const std::vector<ReadClip>* clips, const double* likelihoods,
                                              int32_t refStart, int32_t refEnd, const char* refBases) const {
  context.contig = contig;
  context.pos = pos;
  context.ref = &ref;
  context.alts = &alts;
  context.clips = clips;
  context.likelihoods = likelihoods;
  context.refStart = refStart;
  context.refEnd = refEnd;
  context.refBases = refBases;
  context.sampleNames = samples;
  context.sampleIds = sampleIds;
  context.sampleIndexById = sampleIndexById;
  // Annotators reach the output header through engineData.
  context.engineData = header;
}

void VariantCallAlgo::Engine::emitVariantRecord(const char* contig, int32_t pos, const Allele& ref,
                                                const std::vector<Allele>& alts,
                                                std::vector<SampleLikelihoods>& genotypes, double qual,
                                                const ReadList* pileup, const std::vector<ReadClip>* clips,
                                                const double* likelihoods, int32_t winStart, int32_t winEnd,
                                                const std::vector<char>& winBases,
                                                const std::vector<const VCFCache::Event*>& events) {
  AnnotationContext context;
  fillSiteContext(context, contig, pos, ref, alts, clips, likelihoods, winStart, winEnd, winBases.data());
  context.qual = qual;
  context.genotypes = &genotypes;
  context.pileup = pileup;
  context.alleleFrequency = &alleleFrequency;
  // Computed over all ALTs; ALTs emptied by computeQual add no kind.
  context.variantType = variantTypeMask(ref, alts);

  record.contig = contig;
  record.pos = pos;
  // Records cover the half-open range [pos, pos + REF length).
  record.end = pos + ref.length;
  record.ref = ref;
  record.alts.clear();
  // ALTs that computeQual emptied are not written.
  for (const Allele& a : alts)
    if (a.length > 0) record.alts.push_back(a);
  record.qual = qual;
  if (context.variantType & kVarBreakend) record.addInfo("SVTYPE", "%s", "BND");
  // Genotypes and the ID come before the annotators, which read the allele counts, GQ statistics
  // and record filled here.
  fillGenotypes(context);
  setDbsnpId(events);
  for (const auto& a : *annotators) a->annotate(record, context);
  // Sites below callConf can still be written in the emit modes that allow them, marked LowQual.
  if (qual < callConf) record.filters.insert("LowQual");

  // An open block is closed before the record to keep output in position order; with no block yet,
  // first is marked at pos so that no later block is set aside as the shard's first.
  if (current.isSet()) flushRefBlock();
  else if (firstIsNone()) first.clear(uint32_t(pos));
  writeRecord(record);
  // The record covers [pos, record end): a later reference-confidence call
  // starts after it.
  const int32_t recordEnd = record.end;
  // current becomes a marker with end < start. Example: pos 100, REF length 3 gives start 103, end
  // 100, holding the base at 103.
  current.clear(0);
  current.start = uint32_t(recordEnd);
  current.end = uint32_t(pos);
  current.bases.push_back(baseAt(recordEnd, winStart, winEnd, winBases));
  record.clear();
}

void VariantCallAlgo::Engine::setDbsnpId(const std::vector<const VCFCache::Event*>& events) {
  const VCFCache::Event* chosen = nullptr;
  int bestMatches = 0, bestUnmatched = 0;
  std::vector<Allele> eventAlts;
  for (const VCFCache::Event* e : events) {
    // Events before the record's position are skipped; the loop stops at the first event past it.
    if (e->pos < uint32_t(record.pos)) continue;
    if (e->pos > uint32_t(record.pos)) break;
    Allele eventRef(e->column(3));
    eventAlts.clear();
    const char* alt = e->column(4);
    // The ALT column is cut at commas; empty pieces are dropped.
    for (const char* p = alt;; ++p) {
      if (*p == ',' || *p == '\0') {
        if (p > alt) eventAlts.emplace_back(alt, int32_t(p - alt));
        if (*p == '\0') break;
        alt = p + 1;
      }
    }
    int matches = 0, unmatched = 0;
    for (const Allele& ea : eventAlts) {
      int m = 0;
      for (const Allele& ra : record.alts)
        if (dbsnpAlleleMatches(eventRef, ea, record.ref, ra)) ++m;
      // matches counts every (event ALT, record ALT) pair; unmatched counts event ALTs matching no
      // record ALT.
      matches += m;
      if (m == 0) ++unmatched;
    }
    if (matches == 0) continue;
    // More matches win, then fewer unmatched; on a full tie the earlier event stays. Example:
    // record ALTs T,G; event ALT T scores 1, event ALT T,G scores 2 and is chosen.
    if (!chosen || matches > bestMatches || (matches == bestMatches && unmatched < bestUnmatched)) {
      chosen = e;
      bestMatches = matches;
      bestUnmatched = unmatched;
    }
  }
  if (!chosen) return;
  // VCF column 2 is ID, 3 REF and 4 ALT.
  record.id = chosen->column(2);
  record.setInfoFlag("DB", true);
}

// ---------------------------------------------------------------------------
// Genotype fields

void VariantCallAlgo::Engine::fillGenotypes(AnnotationContext& context) {
  // The const is cast away because samples found uninformative have their likelihoods cleared.
  std::vector<SampleLikelihoods>& genotypes = const_cast<std::vector<SampleLikelihoods>&>(*context.genotypes);
  const std::vector<Allele>& alts = *context.alts;
  const int nAlts = int(alts.size());
  const int nAlleles = nAlts + 1;
  const int vt = context.variantType;
  // Allele numbers as printed: dropped ALTs take none.
  std::vector<int> number(size_t(nAlleles), -1);
  // Example: ALTs T, dropped, G give numbers 0, 1, -1, 2.
  int usable = 0;
  for (int a = 0; a < nAlleles; ++a)
    if (a == 0 || alts[size_t(a - 1)].length > 0) number[size_t(a)] = usable++;

  context.alleleCounts.assign(genotypes.size(), {});
  // Ploidy 2 gives "./."; ploidy 0 gives an empty text.
  auto noCall = [](int ploidy) {
    std::string gt;
    for (int i = 0; i < ploidy; ++i) gt += i ? "/." : ".";
    return gt;
  };
  double gqSum = 0, gqSquares = 0;
  int64_t gqCount = 0;
  std::vector<int> pls;
  for (size_t s = 0; s < genotypes.size(); ++s) {
    SampleLikelihoods& g = genotypes[s];
    const char* name = (*samples)[s].c_str();
    const int p = g.ploidy;
    if (g.likelihoods.empty()) {
      record.sampleData[name]["GT"].push_back(noCall(p));
      continue;
    }
    pls.clear();
    int best = INT_MAX, second = INT_MAX;
    int64_t sum = 0, k = 0;
    std::vector<int> bestCounts;
    for (AlleleCount ac(nAlts, p); ac.index >= 0; ac.next()) {
      bool skip = false;
      for (int a = 1; a < nAlleles && !skip; ++a)
        if (ac.counts[size_t(a)] > 0 && number[size_t(a)] < 0) skip = true;
      if (skip) continue;
      // A genotype index past the likelihood list gets INT_MAX.
      int pl = size_t(ac.index) < g.likelihoods.size() ? phredRound(g.likelihoods[size_t(ac.index)]) : INT_MAX;
      pls.push_back(pl);
      ++k;
      sum += pl;
      if (pl < best) {
        second = best;
        best = pl;
        bestCounts = ac.counts;
      } else if (pl < second) {
        second = pl;
      }
    }
    const int64_t L = int64_t(g.likelihoods.size());
    // With fewer kept genotypes than likelihoods the sample is informative when any kept PL
    // differs from the best; otherwise when the PL sum is non-zero, so all-zero likelihoods give a
    // no-call.
    const bool informative = (k < L ? sum - k * int64_t(best) : sum) != 0;
    if (!informative && vt != 0) {
      g.likelihoods.clear();
      record.sampleData[name]["GT"].push_back(noCall(p));
      continue;
    }
    // PLs are written relative to the best, so the best genotype shows 0.
    if (informative && vt != 0 && (k <= 100 || (p == 2 && (context.pileup || context.clips)))) {
      for (int pl : pls) record.addFormat(name, "PL", "%d", pl - best);
    }
    std::string gt;
    // Example: counts 1,0,0,1 with numbers 0,1,-1,2 give "0/2".
    for (int a = 0; a < nAlleles; ++a) {
      for (int c = 0; c < bestCounts[size_t(a)]; ++c) {
        if (!gt.empty()) gt += '/';
        gt += std::to_string(number[size_t(a)]);
      }
    }
    record.sampleData[name]["GT"].push_back(gt);
    context.alleleCounts[s] = bestCounts;
    if (vt != 0) {
      // GQ is the gap between the two lowest PLs; it is printed capped at 99 but enters the mean
      // and spread uncapped.
      const int gq = second == INT_MAX ? INT_MAX : second - best;
      record.addFormat(name, "GQ", "%d", std::min(gq, 99));
      gqSum += gq;
      gqSquares += double(gq) * gq;
      ++gqCount;
    }
  }
  context.gqMean = gqCount > 0 ? gqSum / double(gqCount) : NAN;
  // Sample standard deviation from the sums. Example: GQs 10 and 20 give mean 15 and sqrt((500 -
  // 450) / 1) ≈ 7.07.
  context.gqStdDev =
      gqCount > 1 ? std::sqrt((gqSquares - context.gqMean * gqSum) / double(gqCount - 1)) : NAN;

  // Depths from the caller's evidence.
  const ReadList* pileup = context.pileup;
  const std::vector<ReadClip>* clips = context.clips;
  const int32_t pos = context.pos;
  // The kept allele a likelihood row favours by more than 0.2, or -1.
  auto favoured = [&](size_t c) -> int {
    const double* row = context.likelihoodRow(c);
    return std::isnan(row[0]) ? -1 : annot::bestKeptAllele(row, alts);
  };
  // First base of each allele -> allele; a later allele wins.
  int firstBase[256];
  std::fill(firstBase, firstBase + 256, -1);
  if (pileup) {
    // Example: REF A with ALTs AT and G maps 'A' to allele 1 and 'G' to allele 2.
    firstBase[static_cast<unsigned char>(context.ref->bases[0])] = 0;
    for (int a = 1; a < nAlleles; ++a)
      if (alts[size_t(a - 1)].bases)
        firstBase[static_cast<unsigned char>(alts[size_t(a - 1)].bases[0])] = a;
  }
  std::vector<int> ad;
  for (size_t s = 0; s < genotypes.size(); ++s) {
    SampleLikelihoods& g = genotypes[s];
    if (g.likelihoods.empty()) continue;
    const char* name = (*samples)[s].c_str();
    const int id = (*sampleIds)[s];
    const int p = g.ploidy;
    ad.assign(size_t(nAlleles), 0);
    int dp = 0;
    if (clips && context.likelihoods) {
      // DP by evidence: non-diploid samples with a pileup count clipped reads whose base at pos is
      // A, C, G or T; diploid samples with a pileup count every clipped read of the sample;
      // without a pileup only reads favouring an allele.
      const bool countAligned = p != 2 && pileup;
      for (size_t c = 0; c < clips->size(); ++c) {
        Read* read = (*clips)[c].read;
        if (sampleOf(read) != id) continue;
        if (countAligned) {
          if (isAcgt(readBaseAt(read, pos))) ++dp;
        } else if (pileup) {
          ++dp;
        }
        int a = favoured(c);
        if (a < 0) continue;
        ++ad[size_t(a)];
        if (!pileup) ++dp;
      }
    } else if (pileup) {
      // Without likelihood rows, reads at pos are counted by their base's first-base allele for AD
      // and by A, C, G, T for DP.
      for (Read* read : context.readsAtPos()) {
        if (sampleOf(read) != id) continue;
        char b = readBaseAt(read, pos);
        if (!b) continue;
        int a = firstBase[static_cast<unsigned char>(b)];
        if (a >= 0) ++ad[size_t(a)];
        if (isAcgt(b)) ++dp;
      }
    } else {
      // Joint genotyping: a phased genotype that turned homozygous ALT.
      auto& fields = record.sampleData[name];
      auto pgt = fields.find("PGT");
      const std::vector<int>& counts = context.alleleCounts[s];
      // A diploid genotype with no REF copy and two copies of a kept ALT has its PGT set to "1|1";
      // this path writes no AD or DP.
      if (p == 2 && pgt != fields.end() && !pgt->second.empty() && !counts.empty() && counts[0] == 0) {
        for (int a = 1; a < nAlleles; ++a)
          if (counts[size_t(a)] == 2 && number[size_t(a)] >= 0) pgt->second = {"1|1"};
      }
      continue;
    }
    if (vt != 0) {
      // AD lists kept alleles only, in printed order.
      for (int a = 0; a < nAlleles; ++a)
        if (number[size_t(a)] >= 0) record.addFormat(name, "AD", "%d", ad[size_t(a)]);
    }
    record.addFormat(name, "DP", "%d", dp);
  }
}

// ---------------------------------------------------------------------------
// Reference-confidence blocks

void VariantCallAlgo::Engine::addRefConfidence(int32_t start, int32_t end, const char* bases,
                                               const int32_t* depths, const double* likelihoods, int32_t n) {
  uint32_t c = current.start, d = current.end;
  const uint32_t ustart = uint32_t(start), uend = uint32_t(end);
  if (d < c) {  // after a record covering [d, c)
    // The whole range ends within the record just written: nothing to add.
    if (c >= uend) return;
    // The marker becomes an empty block at the record end, dropping the base stored with it.
    current.end = c;
    current.bases.clear();
    d = c;
  }
  // Positions already covered by the open block are not added again.
  if (d >= uend) return;
  uint32_t from = ustart;
  if (d < ustart) {
    // A gap separates the open block from start: a non-empty block is closed and a new one begins
    // at start.
    if (c < d) flushRefBlock();
    current.start = ustart;
  } else if (ustart < d) {
    from = d;
  }
  // Each position has a row of n + 1 log10 likelihoods.
  const size_t width = size_t(n) + 1;
  const std::vector<int>& bands = *gqBands;
  for (uint32_t i = from; i < uend; ++i) {
    const size_t k = i - ustart;
    const double* v = likelihoods + k * width;
    size_t top = 0;
    for (size_t j = 1; j < width; ++j)
      if (v[j] > v[top]) top = j;
    double second = -INFINITY;
    for (size_t j = 0; j < width; ++j)
      if (j != top && v[j] > second) second = v[j];
    // Example: row -0.1, -2.5, -5 gives top 0, second -2.5 and GQ 24.
    double raw = -10.0 * (second - v[top]);
    // Truncated toward zero; 100 or more becomes 99.
    int gq = raw >= 100 ? 99 : int(raw);
    // A GQ outside the block's band closes the block at i and opens one at i.
    if (gq < current.minGQ || gq >= current.maxGQ) {
      current.end = i;
      if (i > current.start) flushRefBlock();
      // Example: bands 1, 60, 99, INT_MAX and GQ 24 give the band [1, 60); GQ 0 gives [0, 1).
      auto above = std::upper_bound(bands.begin(), bands.end(), gq);
      current.maxGQ = above == bands.end() ? INT_MAX : *above;
      current.minGQ = above == bands.begin() ? 0 : *(above - 1);
      current.start = i;
    }
    current.GQs.push_back(gq);
    current.DPs.push_back(depths[k]);
    if (current.minPL.empty()) current.minPL.assign(width, INT_MAX);
    // Each genotype keeps its lowest PL relative to the position's best over the block.
    for (size_t j = 0; j < width; ++j) current.minPL[j] = std::min(current.minPL[j], phredRound(v[j] - v[top]));
    current.bases.push_back(bases[k]);
  }
  current.end = uend;
}

void VariantCallAlgo::Engine::flushRefBlock() {
  const uint32_t end = current.end;
  if (firstIsNone()) {
    // The shard's first block is kept rather than written, and reaches the result through done.
    first = std::move(current);
  } else {
    // The block record is written under the first sample's name.
    VCFRecord block = VCFRecord::fromBlock(current, ctx->shard.contig, (*samples)[0]);
    writeRecord(block);
  }
  // The next block starts where this one ended.
  current.clear(end);
}
