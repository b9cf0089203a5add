// A test-only algorithm for the haplotype BAM and the pair-HMM driver before
// the haplotype callers exist.  Fixed windows of --width bases centred on
// every multiple of --period (so that windows reach across the seams of
// small shards) each get two haplotypes: the reference and a planted
// alternative with two bases deleted at the centre; every fourth window has
// the reference alone, like a region without variation.  The reads of a
// window are scored against them through the pair-HMM in pool tasks of about
// --chunk likelihood cells, realigned to their best haplotype, and written
// with the haplotypes to the haplotype BAM through per-shard clones of the
// writer, which the output thread joins in shard order.
//
// --table writes one line per read record: its contig, its ZR text, its own
// mapping quality and its likelihood row ("NaN+" a dropped read, "NaN-" an
// excluded one), so that tests can recompute the mapping qualities.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/hapbam/HapRead.h"
#include "algo/hapbam/RealignedRead.h"
#include "algo/vcall/PairHMM.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/ReadCache.h"

namespace {

enum OptionIndex { kOptPeriod, kOptWidth, kOptChunk, kOptTable };

const OptionSpec kOptions[] = {
    {"period", 1, 0, "Distance between window centres (default 1000)"},
    {"width", 1, 0, "Window width (default 300)"},
    {"chunk", 1, 0, "Likelihood cells per pool task (default 2000; 0: one call per window)"},
    {"table", 1, 0, "Write each read record's contig, ZR, own mapping quality and likelihood row"},
    {nullptr, 0, 0, nullptr},
};

constexpr int32_t kDeletion = 2;      // bases the planted alternative lacks
constexpr int32_t kMinClipBases = 10;  // shorter clips take no part
constexpr uint8_t kMinMapQual = 20;
constexpr int32_t kMinBaseQual = 10;

class HapBamScorer : public Algo {
 public:
  struct ShardResult : Result {
    std::string path;
    std::string table;
  };

  class ScoreEngine : public Engine {
   public:
    ScoreEngine(const AlgoContext& ctx, HapBamScorer* algo) : Engine(ctx, algo), self(algo), clone(*algo->out) {}

    void begin() override {
      Engine::begin();
      // Windows reach up to half a width past either end of the shard.
      lo = std::max<int32_t>(0, lo - self->width);
      hi += self->width;
      path = tempfile(self->output, 0);
      clone.open(path.c_str());
      table.clear();
    }

    void exec(int32_t pos, int32_t end) override {
      // A window is scored in the step holding its end, when all its reads
      // are loaded.  One that reaches past the shard end is scored in the
      // last step too: both shards write it, and the join keeps it once.
      const int32_t contigLength = int32_t(ctx->contig->length);
      const int32_t half = self->width / 2;
      const bool last = uint32_t(end) == ctx->shard.end;
      for (int64_t centre = self->period; centre - half < std::min(end, contigLength); centre += self->period) {
        const int32_t ws = int32_t(centre - half);
        const int32_t we = int32_t(std::min<int64_t>(centre + half, contigLength));
        if ((we > pos && we <= end) || (last && we > end)) scoreWindow(ws, we);
      }
      // The next step's windows start up to a width before it.
      lo = std::max(0, end - self->width);
    }

    Result* done() override {
      clone.close();
      auto* r = new ShardResult;
      r->path = path;
      r->table.swap(table);
      return r;
    }

   private:
    void scoreWindow(int32_t ws, int32_t we) {
      const char* contig = ctx->shard.contig;
      refBases.resize(size_t(we - ws));
      const auto got = ctx->reference->getSequence(contig, uint32_t(ws), uint32_t(we), refBases.data());
      we = ws + int32_t(got);
      const int32_t length = we - ws;
      if (length <= 2 * kDeletion) return;
      reads.clear();
      ctx->reads->getReads(uint32_t(ws), uint32_t(we), 0xF04, reads);
      clips.clear();
      collectTrimmedReadClips(uint32_t(ws), uint32_t(we), kMinBaseQual, reads, clips, 0);
      if (clips.empty()) return;
      ReadClip::pairMatesByName(clips, 20, 0, 255);

      const int32_t centre = length / 2;
      altBases.assign(refBases.begin(), refBases.begin() + centre);
      altBases.insert(altBases.end(), refBases.begin() + centre + kDeletion, refBases.begin() + length);
      const GenomeLoc loc{ws, we, contig};
      Haplotype ref(refBases.data(), size_t(length), loc, true);
      ref.cigar = Cigar{Cigar::element(uint32_t(length), CIGAR_M)};
      Haplotype alt(altBases.data(), altBases.size(), loc, false);
      alt.cigar = Cigar{Cigar::element(uint32_t(centre), CIGAR_M), Cigar::element(kDeletion, CIGAR_D),
                        Cigar::element(uint32_t(length - centre - kDeletion), CIGAR_M)};
      const Haplotype* haps[] = {&ref, &alt};
      const size_t nHaps = (ws + self->width / 2) / self->period % 4 == 0 ? 1 : 2;
      std::vector<Allele> alleles{Allele(ref.bases, int32_t(ref.len)), Allele(alt.bases, int32_t(alt.len))};
      alleles.resize(nHaps);

      const size_t nClips = clips.size();
      lk.assign(nClips * nHaps, 0.0);
      for (size_t i = 0; i < nClips; ++i) {
        const ReadClip& c = clips[i];
        if (c.eoff - c.soff < kMinClipBases || c.read->mapq < kMinMapQual) lk[i * nHaps] = -NAN;
      }
      scoreReads(alleles);

      // Reads on their best haplotype, placed on the reference through it.
      realigned = clips;
      owned.clear();
      for (size_t i = 0; i < nClips; ++i) {
        const double* row = &lk[i * nHaps];
        if (std::isnan(row[0])) continue;
        size_t best = 0;
        for (size_t h = 1; h < nHaps; ++h)
          if (row[h] > row[best]) best = h;
        if (row[best] == -INFINITY) continue;
        realign(realigned[i], *haps[best], int32_t(best), ws);
      }

      clone.flush(ws);
      const std::string region = "A" + std::to_string(ws) + "_" + std::to_string(we) + "_H";
      for (size_t h = 0; h < nHaps; ++h) {
        HapRead read(*clips[0].read, *haps[h]);
        add(read, region + std::to_string(h), nullptr, ws);
      }
      for (size_t i = 0; i < nClips; ++i) {
        ReadClip& c = realigned[i];
        std::unique_ptr<RealignedRead> temporary;
        auto* read = dynamic_cast<RealignedRead*>(c.read);
        if (!read) {
          temporary = std::make_unique<RealignedRead>(true, c);
          read = temporary.get();
        }
        const std::string zh = region + std::to_string(read->hapIndex);
        const std::string zr = zh + "_R" + std::to_string(i);
        const double* row = &lk[i * nHaps];
        const uint8_t mapq = haplotypeMappingQuality(row, nHaps, read->mapq);
        add(*read, zh, &zr, ws, mapq);
        if (!self->writeTable) continue;
        table += std::string(contig) + "\t" + zr + "\t" + std::to_string(read->mapq);
        for (size_t h = 0; h < nHaps; ++h) {
          char cell[40];
          if (std::isnan(row[h])) std::snprintf(cell, sizeof cell, "\t%s", std::signbit(row[h]) ? "NaN-" : "NaN+");
          else std::snprintf(cell, sizeof cell, "\t%.17g", row[h]);
          table += cell;
        }
        table += "\n";
      }
    }

    // Rows of every clip, in pool tasks of about `chunk` cells.
    void scoreReads(const std::vector<Allele>& alleles) {
      const size_t nClips = clips.size(), nHaps = alleles.size();
      const size_t cells = nClips * nHaps;
      const int64_t chunk = self->chunk;
      if (chunk <= 0 || size_t(chunk) >= cells || !ctx->pool) {
        PairHMM::computeLikelihoods(&self->hmm, clips, alleles, lk.data(), 0, unsigned(nClips), 0);
        return;
      }
      const size_t per = (size_t(chunk) + nHaps - 1) / nHaps;
      std::vector<std::future<void>> futures;
      for (size_t b = 0; b < nClips; b += per) {
        const unsigned e = unsigned(std::min(nClips, b + per));
        futures.push_back(ctx->pool->submit([this, &alleles, b, e] {
          PairHMM::computeLikelihoods(&self->hmm, clips, alleles, lk.data(), unsigned(b), e, 0);
        }));
      }
      ctx->pool->serve(0);
      for (auto& f : futures) f.get();
    }

    void realign(ReadClip& clip, const Haplotype& hap, int32_t index, int32_t ws) {
      const int32_t n = clip.eoff - clip.soff;
      const char* bases = clip.read->getBases() + clip.soff;
      Cigar swCigar;
      SMITHWATERMAN::SWResult result(&swCigar);
      SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SW_CLIP_ENDS);
      aligner.align(result, hap.bases, int32_t(hap.len), bases, n, ASSEMBLER_SW_PARAMETERS);
      if (result.offset < 0) return;
      Cigar composed, leftAligned;
      const int32_t p = composeCigars(swCigar, hap.cigar, composed, result.offset) + hap.loc.start;
      leftAlignCigarSequentially(composed, refBases.data(), refBases.size(), bases, size_t(n), p - ws, 0,
                                 leftAligned, false);
      if (leftAligned.getReadLength() != n) return;
      owned.push_back(std::make_unique<RealignedRead>(clip, p, leftAligned, index, true));
      clip.read = owned.back().get();
    }

    void add(Read& read, const std::string& zh, const std::string* zr, int32_t ws, int mapq = -1) {
      std::unique_ptr<BamRecord, void (*)(BamRecord*)> b(BamRecord::create(), BamRecord::destroy);
      read.toBam(*b);
      if (b->pos < ws)
        throw RuntimeError(ERROR_MESSAGE("%s: record %s placed before its region %s\n", self->name.c_str(),
                                         b->qname(), zh.c_str()));
      BamRecord::appendAux(b.get(), "ZH", 'Z', int32_t(zh.size() + 1), zh.c_str());
      if (zr) BamRecord::appendAux(b.get(), "ZR", 'Z', int32_t(zr->size() + 1), zr->c_str());
      if (mapq >= 0) b->mapq = uint8_t(mapq);
      // The heap orders by mapping quality too: the record is final first.
      clone.add(b.release());
    }

    HapBamScorer* self;
    HapBamWriter clone;
    std::string path;
    std::string table;
    std::vector<char> refBases, altBases;
    ReadList reads;
    std::vector<ReadClip> clips, realigned;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    std::vector<double> lk;
  };

  HapBamScorer(const AlgoContext& ctx, int32_t argc, char** argv)
      : Algo(ctx, argc, argv), hmm(PairHMM::germline(0)) {
    modeMask |= 1u << kModeSharded;
    OptionParser parser;
    parser.addTable(kOptions);
    if (ctx.mode == kModeHelp) {
      std::fprintf(stderr, "Usage for %s:\n  driver ... --algo %s [options] output.bam\n", name.c_str(), name.c_str());
      parser.printHelp(stderr, "Options for %s:\n", name.c_str());
      return;
    }
    int index = -1;
    for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
      if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option", name.c_str()));
      const std::string v = optarg ? optarg : "";
      switch (index) {
        case kOptPeriod: period = number(v, 1); break;
        case kOptWidth: width = number(v, 2 * kDeletion + 2); break;
        case kOptChunk: chunk = number(v, 0); break;
        case kOptTable:
          tablePath = v;
          writeTable = true;
          break;
      }
    }
    if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
    if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
    output = argv[optind];
    checkOutputFolder(output);
    if (width > period) throw InvalidArgument(ERROR_MESSAGE("%s: windows wider than their period overlap", name.c_str()));
  }

  ~HapBamScorer() override {
    if (table) std::fclose(table);
  }

  void init() override {
    Algo::init();
    if (!ctx->reads || !ctx->reference)
      throw InvalidArgument(ERROR_MESSAGE("%s: needs reads and a reference", name.c_str()));
    PairHMM::checkEngineChoice(name);
    BamHeaderBuilder builder(ctx->reads->header);
    // No @PG line of its own: its command line (the thread count, the shard
    // size) would keep the outputs of different runs from comparing equal.
    builder.parsePrograms();
    out = std::make_unique<HapBamWriter>(*ctx->reads->header, builder, WriterOptions{});
    out->open(output.c_str());
    if (writeTable && !(table = std::fopen(tablePath.c_str(), "w")))
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open %s: %s", name.c_str(), tablePath.c_str(),
                                       std::strerror(errno)));
  }

  Engine* createEngine(const AlgoContext& walker) override { return new ScoreEngine(walker, this); }

  void merge(const Shard&, Result* result) override {
    std::unique_ptr<ShardResult> r(static_cast<ShardResult*>(result));
    if (!r) return;
    out->merge(r->path.c_str());
    if (table && std::fwrite(r->table.data(), 1, r->table.size(), table) != r->table.size())
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to write %s", name.c_str(), tablePath.c_str()));
  }

  void finish() override {
    out->close();
    if (table && std::fclose(table) != 0) {
      table = nullptr;
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to write %s", name.c_str(), tablePath.c_str()));
    }
    table = nullptr;
  }

  PairHMM hmm;
  std::unique_ptr<HapBamWriter> out;
  std::string output;
  int32_t period = 1000;
  int32_t width = 300;
  int64_t chunk = 2000;
  bool writeTable = false;
  std::string tablePath;
  FILE* table = nullptr;

 private:
  int32_t number(const std::string& v, int32_t min) const {
    char* endp = nullptr;
    const long x = std::strtol(v.c_str(), &endp, 10);
    if (v.empty() || *endp || x < min || x > (1 << 24))
      throw InvalidArgument(ERROR_MESSAGE("%s: invalid number %s", name.c_str(), v.c_str()));
    return int32_t(x);
  }
};

TemplateAlgoBuilder<HapBamScorer> hapBamScorerBuilder("_HapBam");

}  // namespace
