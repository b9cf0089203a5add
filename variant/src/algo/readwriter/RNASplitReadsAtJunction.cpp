/*
 * Splits spliced RNA reads at their junctions and writes the pieces. The constructor parses and
 * checks the options and inputs. Each shard engine steps through its range: a step loads the
 * reference and the reads around an output window that lags readahead bases behind it. It splits
 * the reads into pieces through splitRead and the OverhangFixer, then writes each piece once, in
 * record order. Piece and splice counts per step go into histograms, which merge sums across
 * shards and finish prints and can write to files; output and sharded writing are inherited from
 * ReadWriterAlgo.
 */
#include "algo/readwriter/RNASplitReadsAtJunction.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"

namespace {

// Entries must stay in the order of enum Option, since getopt's index selects the switch case.
// Entries with no help text are hidden from the usage.
const OptionSpec kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

enum Option {
  kBamCompression,
  kOutputFormat,
  kCramWriteOptions,
  kReadAhead,
  kReadBehind,
  kSplicesHist,
  kReadsHist,
  kReassignMapq,
  kIgnoreOverhang,
  kOverhangMaxBases,
  kOverhangMaxMismatches,
};

// A whole decimal integer of int32 range; anything else is refused naming
// the option, since a typo read as 0 would silently change the output.
int32_t integerOption(const std::string& algo, const char* option, const char* text) {
  int32_t v = 0;
  if (!parseInt32(text, v))
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s value %s, an integer expected", algo.c_str(), option, text));
  return v;
}

// x - d, not below 0 when d is positive (compared unsigned, as positions).
int32_t back(int32_t x, int32_t d) {
  if (d <= 0) return x - d;
  // back(100, 300) gives 0, back(1000, 300) gives 700, and back(100, −300) gives 400.
  return uint32_t(x) < uint32_t(d) ? 0 : x - d;
}

}  // namespace

RNASplitReadsAtJunction::RNASplitReadsAtJunction(const AlgoContext& ctx, int32_t argc, char** argv)
    : ReadWriterAlgo(ctx, argc > 0 ? argv[0] : "RNASplitReadsAtJunction") {
  programCommandLine = buildProgramCommandLine(ctx.commandLine, argc, argv);
  OptionParser parser;
  parser.addTable(kOptions);
  // When help is printed the constructor returns before parsing, leaving the output unset.
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n"))
    return;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Every table entry is a long option, so a nonzero return means an option outside the table.
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option %c", name.c_str(), c));
    switch (index) {
      case kBamCompression: writerOptions["bam_compression"] = optarg; break;
      case kOutputFormat: outputFormat = optarg; break;
      case kCramWriteOptions: parseKeyValueMap(optarg, ",", "=", writerOptions); break;
      case kReadAhead: readAhead = integerOption(name, "readahead", optarg); break;
      case kReadBehind: readBehind = integerOption(name, "readbehind", optarg); break;
      case kSplicesHist: splicesHistogramPath = optarg; break;
      case kReadsHist: readsHistogramPath = optarg; break;
      case kReassignMapq: {
        // %n records how many characters were consumed, so trailing text such as "255:60x" is
        // refused; "255:60" gives from 255 and to 60.
        int from, to, used = 0;
        if (std::sscanf(optarg, "%d:%d%n", &from, &to, &used) < 2 || optarg[used])
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid reassign_mapq value, \"from:to\" expected", name.c_str()));
        if (from < 0 || from > 255 || to < 0 || to > 255)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid mapq values, [0,255] expected", name.c_str()));
        mapqFrom = from;
        mapqTo = to;
        break;
      }
      case kIgnoreOverhang: ignoreOverhang = true; break;
      case kOverhangMaxBases: overhangMaxBases = integerOption(name, "overhang_max_bases", optarg); break;
      case kOverhangMaxMismatches:
        overhangMaxMismatches = integerOption(name, "overhang_max_mismatches", optarg);
        break;
    }
  }
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  outputPath = argv[optind];
  modeMask |= 1u << kModeSharded | 1u << kModeNonTraversal;
  // Both the reference and the reads are required; the checks only pick the message naming what is
  // absent.
  if (ctx.reference && !ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  if (!ctx.reference) {
    if (ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
  }
  // Refused now rather than after the whole run has been written.
  checkOutputFolder(outputPath);
  if (!readsHistogramPath.empty()) checkOutputFolder(readsHistogramPath);
  if (!splicesHistogramPath.empty()) checkOutputFolder(splicesHistogramPath);
}

Algo::Engine* RNASplitReadsAtJunction::createEngine(const AlgoContext& walkerContext) {
  // The unique_ptr frees the writer if constructing the Engine throws.
  std::unique_ptr<ReadWriter> writer(
      ReadWriter::create(outputPath, walkerContext.reference, writerOptions, outputFormat));
  return new Engine(walkerContext, this, writer.release());
}

void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result) {
  auto* r = static_cast<Result*>(result);
  // The histograms are summed before the base merge hands the result to the parallel writer.
  for (const auto& [k, v] : r->readsPerStep) readsPerStep[k] += v;
  for (const auto& [k, v] : r->splicesPerStep) splicesPerStep[k] += v;
  ReadWriterAlgo::merge(shard, result);
}

void writeHistogram(const RNASplitReadsAtJunction::Histogram& histogram, FILE* file) {
  if (histogram.empty()) return;
  const int32_t maxKey = histogram.rbegin()->first;
  // For maxKey 137: d = 7, lead 10, width 10, buckets 0..13. For maxKey 2000: d = 100, reduced to
  // 1 with scale 100, width 100, 21 buckets.
  int32_t d = (maxKey + 10) / 20;
  int32_t scale = 1;
  while (d >= 10) {
    d /= 10;
    scale *= 10;
  }
  // Below 10 the twentieth is 0; one key per bucket is then the width.
  const int32_t lead = d <= 1 ? 1 : d == 2 ? 2 : d <= 5 ? 5 : 10;
  const int32_t width = lead * scale;
  std::vector<int64_t> sums(size_t(maxKey / width) + 1, 0);
  for (const auto& [k, v] : histogram) sums[size_t(k / width)] += v;
  for (size_t i = 0; i < sums.size(); ++i) std::fprintf(file, "%zu %lld\n", i * size_t(width), (long long)sums[i]);
}

void RNASplitReadsAtJunction::finish() {
  // The base finish closes the output before the statistics are printed.
  ReadWriterAlgo::finish();
  // The largest key is the highest count seen in any single step.
  std::fprintf(stderr, "max reads per step %d\n", readsPerStep.empty() ? 0 : readsPerStep.rbegin()->first);
  std::fprintf(stderr, "max splices per step %d\n", splicesPerStep.empty() ? 0 : splicesPerStep.rbegin()->first);
  for (const auto& [path, histogram] : {std::make_pair(&readsHistogramPath, &readsPerStep),
                                        std::make_pair(&splicesHistogramPath, &splicesPerStep)}) {
    if (path->empty()) continue;
    FILE* f = openForWriting(*path, "w", true);
    if (!f) throw InvalidArgument(name + ": cannot open file " + *path);
    writeHistogram(*histogram, f);
    // Flush and the error flag are checked before fclose, and errno is saved because fclose may
    // change it.
    const bool written = std::fflush(f) == 0 && !std::ferror(f);
    const int error = errno;
    if (std::fclose(f) != 0 || !written)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", name.c_str(), path->c_str(),
                                       std::strerror(written ? errno : error)));
  }
}

// ---- engine

void RNASplitReadsAtJunction::Engine::begin() {
  ReadWriterAlgo::Engine::begin();
  auto* rna = static_cast<RNASplitReadsAtJunction*>(algo);
  // With readbehind 600 and a shard starting at 400, lo is clamped to 0.
  lo = back(int32_t(ctx->shard.start), rna->readBehind);
  hi = back(int32_t(ctx->shard.end), -rna->readAhead);
  if (rna->readAhead < 0 && uint32_t(ctx->shard.end) < uint32_t(-rna->readAhead)) hi = 0;
  readsPerStep_.clear();
  splicesPerStep_.clear();
}

void RNASplitReadsAtJunction::Engine::exec(int32_t pos, int32_t end) {
  auto* rna = static_cast<RNASplitReadsAtJunction*>(algo);
  const int32_t ra = rna->readAhead;
  const Shard& shard = ctx->shard;
  // The next step reads from its window start less the read-ahead, that is
  // end - 2 x readahead: its reads must stay loaded even when the
  // read-behind distance is set shorter.
  lo = back(end, std::max(rna->readBehind, 2 * ra));
  int32_t outStart, outEnd;
  // For pos at or past the shard end, the window is the step itself, with no lag.
  if (uint32_t(pos) >= shard.end) {
    // The extra step for records placed past the contig's end: the last
    // regular window already reached the shard end.
    outStart = pos;
    outEnd = end;
  } else {
    // With readahead 300, step [1000,2000) mid-shard outputs [700,1700). The shard's first step
    // starts at shard.start, and its last runs to shard.end, so windows tile the shard.
    outStart = std::max(back(pos, ra), int32_t(shard.start));
    outEnd = uint32_t(end) == shard.end ? end : back(end, ra);
  }
  // For that step the reads come from [400,2000) and the reference from [100,2300), one readahead
  // wider on each side.
  const int32_t fetchStart = back(outStart, ra), fetchEnd = outEnd + ra;
  refStart_ = back(fetchStart, ra);
  const int32_t refEnd = fetchEnd + ra;
  ref_.resize(size_t(std::max(refEnd - refStart_, 0)));
  // A reference that cannot be read throws here with the reader's message:
  // going on would silently leave the step's reads out of the output.
  const uint32_t got = ctx->reference->getSequence(shard.contig, uint32_t(refStart_), uint32_t(refEnd), ref_.data());
  // If no reference bases were read, nothing is written for this step.
  if (got == 0) return;
  // refEnd_ covers only the bases actually read, e.g. fewer near the contig's end.
  refEnd_ = refStart_ + int32_t(got);
  ReadList reads;
  ctx->reads->getReads(uint32_t(fetchStart), uint32_t(fetchEnd), rna->readMask, reads);
  writeWindow(outStart, outEnd, reads);
}

void RNASplitReadsAtJunction::Engine::writeWindow(int32_t outStart, int32_t outEnd, ReadList& reads) {
  auto* rna = static_cast<RNASplitReadsAtJunction*>(algo);
  const uint32_t bound = onceBound(outStart);
  std::vector<SplitPiece> pieces;
  processWindow(outStart, outEnd, reads, pieces);
  size_t next = 0;
  try {
    for (; next < pieces.size(); ++next) {
      const SplitPiece& piece = pieces[next];
      BAMRead* read = piece.read;
      // A piece is written once: its read starts at or after the once-bound and before outEnd, and
      // ends at or after outStart.
      if (uint32_t(read->pos) >= bound && read->pos < outEnd && read->end >= outStart) {
        read->toBam(*scratch_);
        // Only the mapq equal to mapqFrom is replaced.
        if (scratch_->mapq == rna->mapqFrom) scratch_->mapq = uint8_t(rna->mapqTo);
        // A piece made anew lost the whole read's NM; it gets its own where
        // the step's reference covers it.
        if (piece.owned && piece.hadEditDistance) {
          const int32_t nm = editDistance(*read, ref_.data(), refStart_, refEnd_);
          if (nm >= 0) BamRecord::appendAux(scratch_, "NM", 'i', 4, &nm);
        }
        if (write(scratch_) < 0) failWrite();
      }
      // Owned pieces are freed whether or not they were written.
      if (piece.owned) delete read;
    }
  } catch (...) {
    // On failure, the owned reads after the current piece are deleted before rethrowing.
    for (++next; next < pieces.size(); ++next) {
      if (pieces[next].owned) delete pieces[next].read;
    }
    throw;
  }
}

void RNASplitReadsAtJunction::Engine::processWindow(int32_t outStart, int32_t outEnd, ReadList& reads,
                                                    std::vector<SplitPiece>& pieces) {
  auto* rna = static_cast<RNASplitReadsAtJunction*>(algo);
  const int32_t ra = rna->readAhead;
  // reset also frees owned pieces left from an earlier window.
  fixer_.reset();
  fixer_.maxBases = rna->overhangMaxBases;
  fixer_.maxMismatches = rna->overhangMaxMismatches;
  fixer_.setReference(ref_.data(), refStart_, refEnd_);
  // With ignore_overhang, splitRead gets no fixer, so no overhang is clipped.
  OverhangFixer* fixer = rna->ignoreOverhang ? nullptr : &fixer_;

  std::deque<SplitPiece> local;
  struct Cleanup {
    std::deque<SplitPiece>& queue;
    ~Cleanup() {
      for (SplitPiece& p : queue) {
        if (p.owned) delete p.read;
      }
    }
  } cleanup{local};
  // Reads are split over the window widened by readahead on both sides, so splices next to the
  // output window are known.
  const int32_t windowStart = back(outStart, ra), windowEnd = outEnd + ra;
  for (Read* r : reads) {
    auto* read = dynamic_cast<BAMRead*>(r);
    if (!read) throw RuntimeError(ERROR_MESSAGE("%s: read %s is not a BAM record", rna->name.c_str(), r->name));
    splitRead(*read, local, windowStart, windowEnd, fixer);
  }
  // Counted before takePieces empties the fixer; afterwards pieceCount would read 0.
  ++readsPerStep_[int32_t(fixer_.pieceCount())];
  ++splicesPerStep_[int32_t(fixer_.spliceCount())];
  fixer_.takePieces(local);

  pieces.reserve(local.size());
  for (SplitPiece& p : local) {
    SplitPiece::apply(p);
    // A piece with no reference span still counts as covering its start position.
    const int32_t end = std::max(p.read->end, p.read->pos + 1);
    if (p.read->pos < outEnd && end > outStart) pieces.push_back(p);
    else if (p.owned) delete p.read;
    // The flag is cleared so Cleanup does not delete reads that were handed on or already freed.
    p.owned = false;  // handed on or deleted
  }
  // stable_sort keeps arrival order among records that compare equal.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) {
    // One contig per window, numbered differently in different inputs.
    return BamRecord::compare(&a.read->bam, &b.read->bam, 4, nullptr, nullptr, true, 0) < 0;
  });
}

Algo::Result* RNASplitReadsAtJunction::Engine::done() {
  // A failure to finish the piece file removes the output and throws, through failWrite.
  if (writer->finish() < 0) failWrite();
  return new Result(writer->outputPath, writer->takeData(), readsPerStep_, splicesPerStep_);
}

namespace {
const TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder("RNASplitReadsAtJunction");
}  // namespace
