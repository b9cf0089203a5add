/*
 * Parses and checks the phaser's options and paths, opens the input VCF once as a template that
 * each engine copies, and writes the phased VCF, the optional extra VCF of phased sites and the
 * optional BED of phase ranges. The calls run in the order constructor, init, merge once per shard
 * in genome order, then finish. merge keeps three pieces of shared state between shards: the input
 * stretches not yet written (unphasedRegions_), the last block, which may still join the next
 * shard's first block (currTailBlock_), and the BED ranges still open near the shard end
 * (pendingRanges_). writeOutPhaseBlock streams the input records of a block's span and fills in GT
 * and PS from the block.
 */
#include "algo/phaser/VariantPhaser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionParser.h"
#include "algo/phaser/PhaseBlockMerge.h"
#include "algo/phaser/PhasedRecordFormat.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "base/textutil.h"
#include "readdata/bam/Contig.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

namespace phaser {

namespace {

// Every entry takes a value. Only --vcf has a short letter, 'v', and the parse loop handles it
// before the others; the rest come back as 0 with their table index, so the loop matches them by
// name. The all-null entry ends the table.
const OptionSpec kOptions[] = {
    {"read_flag_mask", 1, 0, nullptr},
    {"var_type", 1, 0, nullptr},
    {"vcf", 1, 'v', "input vcf file"},
    {"ploidy", 1, 0, nullptr},
    {"call_conf", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"min_region_link", 1, 0, nullptr},
    {"trust_input_gt", 1, 0, nullptr},
    {"prune_factor", 1, 0, nullptr},
    {"prune_ratio", 1, 0, nullptr},
    {"min_phase_depth", 1, 0, nullptr},
    {"min_phase_depth_ratio", 1, 0, nullptr},
    {"min_phase_relative_ratio", 1, 0, nullptr},
    {"max_poor_depth_ratio", 1, 0, nullptr},
    {"ignore_del_len", 1, 0, nullptr},
    {"out_bed", 1, 0, nullptr},
    {"output_bed_tag", 1, 0, nullptr},
    {"out_ext", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Records are streamed from the input in pieces of this many bases, so a
// long block or unphased stretch never holds its whole span in memory.
constexpr uint32_t kStreamPiece = 1u << 20;

// A value that parseInt32 rejects throws, naming the algorithm, the option and the text given.
int32_t intOption(const std::string& algo, const char* option, const char* text) {
  int32_t v = 0;
  if (!parseInt32(text, v))
    throw InvalidArgument(
        ERROR_MESSAGE("%s: invalid value \"%s\" for option --%s: not a whole number\n", algo.c_str(), text, option));
  return v;
}

// Rejects empty text (end == text), trailing characters, values strtod flags with ERANGE, and NaN,
// which is the only value for which v != v holds.
double doubleOption(const std::string& algo, const char* option, const char* text) {
  double v = 0;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || v != v)
    throw InvalidArgument(
        ERROR_MESSAGE("%s: invalid value \"%s\" for option --%s: not a number\n", algo.c_str(), text, option));
  return v;
}

// Pointer equality comes first, so two null names match; a null and a non-null name never match.
bool sameName(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

}  // namespace

// The BED output, written under a staging name and renamed once whole, so
// that a failed run leaves nothing under its name; every write is checked.
class BedOutput {
 public:
  BedOutput(const std::string& algo, const std::string& path);
  ~BedOutput();
  void write(const std::string& line);
  void close();

 private:
  std::string algo_, path_, target_;
  bool staged_ = false;
  FILE* file_ = nullptr;
};

// When the path is staged, the file is opened under the staging name. If the open fails, errno is
// saved, or EIO if the open left it unset, and the staging file is removed before throwing.
BedOutput::BedOutput(const std::string& algo, const std::string& path) : algo_(algo), path_(path) {
  staged_ = stagesOutput(path);
  target_ = staged_ ? makeStagingFile(path) : path;
  errno = 0;
  file_ = target_.empty() ? nullptr : openForWriting(target_, "w");
  if (!file_) {
    const int err = errno ? errno : EIO;
    if (staged_ && !target_.empty()) removeTempFile(target_);
    throw RuntimeError(
        ERROR_MESSAGE("%s: fail to open out_bed file %s: %s\n", algo.c_str(), path.c_str(), std::strerror(err)));
  }
}

// Reached with the file still open, for example when a throw skips close, it closes the file and
// removes the staging file, so nothing appears under the output name.
BedOutput::~BedOutput() {
  if (!file_) return;
  std::fclose(file_);
  if (staged_) removeTempFile(target_);
}

// An empty line is skipped. A short write throws with the saved errno, or EIO if none was set.
void BedOutput::write(const std::string& line) {
  if (line.empty()) return;
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    const int err = errno ? errno : EIO;
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to write file %s: %s\n", algo_.c_str(), path_.c_str(), std::strerror(err)));
  }
}

void BedOutput::close() {
  // The file names the output in messages; a staging file left by a throw
  // is one of the run's temporaries and goes with them.
  closeWrittenFile(file_, algo_, path_);
  // errno is read before removeTempFile, which could change it.
  if (staged_ && commitStagingFile(target_, path_) != 0) {
    const int err = errno;
    removeTempFile(target_);
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to close file %s: %s\n", algo_.c_str(), path_.c_str(), std::strerror(err)));
  }
}

// Later options override earlier ones. Setting optind to 1 restarts getopt scanning at argv[1].
VariantPhaser::VariantPhaser(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  commandLine_ = algoCommandLine(ctx, argc, argv);
  OptionParser parser;
  parser.addTable(kOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;
  const char* algo = name.c_str();
  optind = 1;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'v') {
      vcfPath_ = optarg;
      continue;
    }
    // The parser returned neither 'v' nor a table entry.
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", algo));
    const std::string o = kOptions[index].name;
    if (o == "read_flag_mask") {
      settings_.read_flag_mask = parseReadFlagMask(settings_.read_flag_mask, optarg, settings_.read_flag_fixed_mask);
    } else if (o == "var_type") {
      // Matched after lowercasing: snp sets 1, indel sets 2, both or all set 3.
      const std::string t = lowerCase(optarg);
      if (t == "snp") settings_.var_type = 1;
      else if (t == "indel") settings_.var_type = 2;
      else if (t == "both" || t == "all") settings_.var_type = 3;
      else throw InvalidArgument(ERROR_MESSAGE("%s: unknown variant type %s", algo, optarg));
    } else if (o == "ploidy") {
      settings_.ploidy = intOption(name, "ploidy", optarg);
      if (settings_.ploidy < 1) throw InvalidArgument(ERROR_MESSAGE("%s: invalid ploidy %s", algo, optarg));
      // Blocks are diploid throughout: refuse other ploidies before any
      // output exists rather than stopping at the first region.
      if (settings_.ploidy != 2)
        throw InvalidArgument(ERROR_MESSAGE("%s: unsupported ploidy %s, only 2 is supported", algo, optarg));
    } else if (o == "call_conf") {
      settings_.call_conf = doubleOption(name, "call_conf", optarg);
    } else if (o == "max_region_size") {
      const int32_t v = intOption(name, "max_region_size", optarg);
      // The region cutter needs room for two sites to cut between them.
      if (v < 2)
        throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_region_size %s, must be at least 2", algo, optarg));
      settings_.max_region_size = uint32_t(v);
    } else if (o == "min_region_link") {
      settings_.min_region_link = intOption(name, "min_region_link", optarg);
    } else if (o == "trust_input_gt") {
      // Any nonzero whole number turns the flag on.
      settings_.trust_input_gt = intOption(name, "trust_input_gt", optarg) != 0;
    } else if (o == "prune_factor") {
      settings_.prune_factor = intOption(name, "prune_factor", optarg);
    } else if (o == "prune_ratio") {
      settings_.prune_ratio = doubleOption(name, "prune_ratio", optarg);
    } else if (o == "min_phase_depth") {
      settings_.min_phase_depth = intOption(name, "min_phase_depth", optarg);
    } else if (o == "min_phase_depth_ratio") {
      settings_.min_phase_depth_ratio = doubleOption(name, "min_phase_depth_ratio", optarg);
    } else if (o == "min_phase_relative_ratio") {
      settings_.min_phase_relative_ratio = doubleOption(name, "min_phase_relative_ratio", optarg);
    } else if (o == "max_poor_depth_ratio") {
      settings_.max_poor_depth_ratio = doubleOption(name, "max_poor_depth_ratio", optarg);
    } else if (o == "ignore_del_len") {
      settings_.ignore_del_len = intOption(name, "ignore_del_len", optarg);
    } else if (o == "out_bed") {
      bedPath_ = optarg;
    } else if (o == "output_bed_tag") {
      settings_.output_bed_tag = intOption(name, "output_bed_tag", optarg) != 0;
    } else if (o == "out_ext") {
      extPath_ = optarg;
    }
  }
  // Exactly one positional argument must remain, the output VCF.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  outputPath_ = argv[optind];
  if (vcfPath_.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing input file", algo));
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", algo));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", algo));
  // Two outputs under one name would overwrite each other.
  for (const std::string* p : {&bedPath_, &extPath_})
    if (!p->empty() && (*p == outputPath_ || (p == &extPath_ && *p == bedPath_)))
      throw InvalidArgument(ERROR_MESSAGE("%s: output %s is given twice", algo, p->c_str()));
  checkOutputFolder(outputPath_);
  if (!bedPath_.empty()) checkOutputFolder(bedPath_);
  if (!extPath_.empty()) checkOutputFolder(extPath_);

  // The input's contigs must fit the reference, and it must hold exactly one sample. The header
  // gains this run's command line and a PS format line, and both outputs reuse it.
  engineTemplate_ = std::make_unique<VCFCache>(vcfPath_.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  ctx.reference->getContigs(contigs, contigIndex);
  if (!engineTemplate_->checkContigs(contigs, contigIndex, false))
    throw InvalidArgument(ERROR_MESSAGE("%s: contigs in vcf %s are not compatible with the reference", algo,
                                        vcfPath_.c_str()));
  engineTemplate_->readHeader(header_);
  if (header_.getSamples().size() != 1)
    throw InvalidArgument(ERROR_MESSAGE("%s: only support single sample in vcf %s", algo, vcfPath_.c_str()));
  header_.addCommandLine(name, "\"" + commandLine_ + "\"");
  header_.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");
  // Text after a '#' in dbgloc is read as the debug level; a value without '#' sets level 1.
  if (const char* dbg = std::getenv("dbgloc")) {
    const char* hash = std::strchr(dbg, '#');
    settings_.debug = hash ? std::atoi(hash + 1) : 1;
  }
}

VariantPhaser::~VariantPhaser() = default;

// In help mode nothing is opened. The output contigs come from the header's first contig group, or
// from the reference when the header lists none.
void VariantPhaser::init() {
  if (modeMask & (1u << kModeHelp)) return;
  Algo::init();
  reader_ = std::make_unique<VCFCache>(*engineTemplate_);
  std::vector<Contig> contigs;
  const auto groups = header_.getContigs();
  if (!groups.empty()) contigs = groups.begin()->second;
  if (contigs.empty()) {
    std::map<std::string, int32_t> contigIndex;
    ctx->reference->getContigs(contigs, contigIndex);
  }
  writer_ = std::make_unique<VCFWriter>(name.c_str());
  writer_->open(outputPath_.c_str());
  if (writer_->index) writer_->index->setContigs(contigs);
  writer_->writeHeader(header_);
  // The extra VCF's header carries only the sample, the GT and PS format lines the main header
  // has, and its first contig group.
  if (!extPath_.empty()) {
    VCFHeader ext;
    ext.addSample(header_.getSamples().front().c_str());
    for (const char* id : {"GT", "PS"}) {
      const char *number, *type, *description;
      if (header_.getFormat(id, number, type, description)) ext.addFormat(id, number, type, description);
    }
    if (!groups.empty()) ext.setContigs(groups.begin()->second, groups.begin()->first.empty() ? nullptr : groups.begin()->first.c_str());
    extWriter_ = std::make_unique<VCFWriter>(name.c_str());
    extWriter_->open(extPath_.c_str());
    if (extWriter_->index) extWriter_->index->setContigs(contigs);
    extWriter_->writeHeader(ext);
  }
  if (!bedPath_.empty()) bed_ = std::make_unique<BedOutput>(name, bedPath_);
  initLog10Cache(3);
  unphasedRegions_.clear();
}

void VariantPhaser::report(RunSummary& summary) {
  summary["output file size"].push_back(std::to_string(IOHandle::fileSize(outputPath_.c_str())));
}

// Skips the call when the contig is the current one. outputContig_ starts empty, so the first call
// always begins a contig on both writers.
void VariantPhaser::setOutputContig(const char* contig) {
  if (!outputContig_.empty() && outputContig_ == contig) return;
  writer_->beginContig(contig);
  if (extWriter_) extWriter_->beginContig(contig);
  outputContig_ = contig;
}

// Copies columns 0 to 7, stopping at the first one missing. With a sample column, FORMAT and the
// sample are rebuilt by phasedSampleColumns; an empty ps and empty alleles give the unphased form.
// With only a FORMAT column, it is copied as it is.
void VariantPhaser::writeRecord(const VCFCache::Event& e, const std::string& ps, const std::vector<int>& alleles) {
  VCFWriter::RecordScope scope(*writer_, e.pos, e.end);
  std::string line = e.column(0);
  for (int i = 1; i <= 7 && e.hasColumn(i); ++i) (line += '\t') += e.column(i);
  if (e.hasColumn(9)) {
    line += '\t';
    line += phasedSampleColumns(e.column(8), e.column(9), ps, alleles);
  } else if (e.hasColumn(8)) {
    (line += '\t') += e.column(8);
  }
  line += '\n';
  scope.printf("%s", line.c_str());
}

// Streams [start, end) in pieces of kStreamPiece. For example, 0 to 3,000,000 gives [0,1048576),
// [1048576,2097152) and [2097152,3000000).
void VariantPhaser::writeUnphasedRegion(const char* contig, uint32_t start, uint32_t end) {
  if (!contig || start >= end) return;
  setOutputContig(contig);
  reader_->setContig(contig);
  for (uint32_t s = start; s < end;) {
    const uint32_t e = end - s > kStreamPiece ? s + kStreamPiece : end;
    reader_->load(s, e);
    events_.clear();
    reader_->get(s, e, events_);
    // A record that begins before the piece was written with an earlier one.
    for (const VCFCache::Event* ev : events_)
      if (ev->pos >= s && ev->pos < e) writeRecord(*ev, {}, {});
    s = e;
  }
}

// First writes the pending input that lies before the block's ext_s. A region ending at or before
// ext_s is written whole; a region straddling ext_s is written up to ext_s and its start moves
// there.
void VariantPhaser::writeOutPhaseBlock(const PhaseBlock& pb) {
  while (!unphasedRegions_.empty()) {
    PendingRegion& r = unphasedRegions_.front();
    if (!sameName(r.contig, pb.chr)) throw RuntimeError(ERROR_MESSAGE("%s: phase block on another contig than its records", name.c_str()));
    if (r.end <= pb.ext_s) {
      // A copy is taken because pop_front destroys the element that r refers to.
      const PendingRegion copy = r;
      unphasedRegions_.pop_front();
      writeUnphasedRegion(copy.contig, copy.start, copy.end);
      continue;
    }
    if (r.start < pb.ext_s) {
      const uint32_t from = r.start;
      r.start = pb.ext_s;
      writeUnphasedRegion(r.contig, from, pb.ext_s);
    }
    break;
  }

  // phaseSetIds gives the PS of each block variant.
  const std::vector<uint32_t> phaseSets = phaseSetIds(pb);
  auto psOf = [&](size_t i) { return std::to_string(phaseSets[i]); };
  reader_->setContig(pb.chr);
  size_t vi = 0;
  const size_t nv = pb.variants.size();
  auto tagOf = [&](size_t i) { return pb.variant_tags[i]; };
  // Writes a line to the extra VCF only for a variant inside [ext_s, ext_e) that is not tagged
  // POOR, and only if extRecordLine gives a non-empty line.
  auto writeExt = [&](size_t i) {
    const VcfEvt& v = pb.variants[i];
    if (!extWriter_ || v.pos < pb.ext_s || v.pos >= pb.ext_e || (tagOf(i) & PhaseBlock::POOR)) return;
    const std::string line = extRecordLine(v, psOf(i), pb.haps[0][i], pb.haps[1][i]);
    if (line.empty()) return;
    VCFWriter::RecordScope scope(*extWriter_, v.pos, v.pos + 1);
    scope.printf("%s", line.c_str());
  };
  // Walks the block's variants and each piece's records together, both in position order. Variants
  // at or past the piece end e wait for a later piece.
  for (uint32_t s = pb.ext_s; s < pb.ext_e;) {
    const uint32_t e = pb.ext_e - s > kStreamPiece ? s + kStreamPiece : pb.ext_e;
    reader_->load(s, e);
    events_.clear();
    reader_->get(s, e, events_);
    std::vector<const VCFCache::Event*> records;
    for (const VCFCache::Event* ev : events_)
      if (ev->pos >= s && ev->pos < e) records.push_back(ev);
    size_t ri = 0;
    while (true) {
      const bool haveV = vi < nv && pb.variants[vi].pos < e;
      const bool haveR = ri < records.size();
      if (!haveV && !haveR) break;
      const VcfEvt* V = haveV ? &pb.variants[vi] : nullptr;
      const VCFCache::Event* R = haveR ? records[ri] : nullptr;
      // A variant at or before the record gets its extra-VCF line. If it lies strictly before the
      // record, or no record is left, only the variant advances.
      if (V && (!R || V->pos <= R->pos)) {
        writeExt(vi);
        if (!R || V->pos < R->pos) {
          ++vi;
          continue;
        }
      }
      // A record with no variant at its position, or whose variant is POOR, is written unphased.
      const bool vAtR = V && V->pos == R->pos;
      if (!vAtR || (tagOf(vi) & PhaseBlock::POOR)) {
        writeRecord(*R, {}, {});
      } else {
        // Phased only if the record parses in rv.assign, its alternates equal the variant's, the
        // two haplotype alleles differ, and each allele lies in 0..alts. For example, with one
        // alternate, haps 0 and 1 give PS; haps 1 and 1 leave the record unphased with an empty
        // ps.
        VcfEvt rv;
        const bool snv = rv.assign(R->column(0), R->pos, R->column(3), R->column(4));
        std::vector<int> alleles = {pb.haps[0][vi], pb.haps[1][vi]};
        bool phased = snv && rv.alts == V->alts && alleles[0] != alleles[1];
        for (int a : alleles) phased = phased && a >= 0 && size_t(a) <= rv.alts.size();
        writeRecord(*R, phased ? psOf(vi) : std::string(), alleles);
      }
      ++ri;
      if (vAtR) ++vi;
    }
    s = e;
  }
  // The variants the walk did not reach go through writeExt, whose range test decides what is
  // written.
  for (; vi < nv; ++vi) writeExt(vi);

  // Drops the pending regions the block covered. A region reaching past ext_e keeps only its part
  // from ext_e on.
  while (!unphasedRegions_.empty()) {
    PendingRegion& r = unphasedRegions_.front();
    if (r.end > pb.ext_e) {
      r.start = std::max(r.start, pb.ext_e);
      break;
    }
    unphasedRegions_.pop_front();
  }
}

// Throws unless the front pending region is on the tail block's contig, the records this block
// streams from.
void VariantPhaser::writeTailBlock() {
  setOutputContig(currTailBlock_->chr);
  if (unphasedRegions_.empty() || !sameName(unphasedRegions_.front().contig, currTailBlock_->chr))
    throw RuntimeError(ERROR_MESSAGE("%s: no pending records on the contig of a phase block", name.c_str()));
  writeOutPhaseBlock(*currTailBlock_);
  currTailBlock_.reset();
}

// Without --out_bed, ranges are dropped.
void VariantPhaser::writeBedRange(const PhaseRange& range) {
  if (bed_) bed_->write(bedLine(range, settings_.output_bed_tag));
}

// merge owns the result, which may be null; the shard's span is still recorded as pending records.
// A shard on the same contig that touches or overlaps the last pending region extends it, so
// [0,1000) followed by [1000,2000) becomes [0,2000).
void VariantPhaser::merge(const Shard& shard, Algo::Result* base) {
  std::unique_ptr<Result> result(static_cast<Result*>(base));
  if (!unphasedRegions_.empty() && sameName(unphasedRegions_.back().contig, shard.contig) &&
      unphasedRegions_.back().end >= shard.start) {
    unphasedRegions_.back().end = shard.end;
  } else {
    // On a new contig, the old contig's tail block and all its pending records are written before
    // the new region is queued.
    if (!unphasedRegions_.empty() && !sameName(unphasedRegions_.back().contig, shard.contig)) {
      if (currTailBlock_) {
        setOutputContig(currTailBlock_->chr);
        writeOutPhaseBlock(*currTailBlock_);
        currTailBlock_.reset();
      }
      for (const PendingRegion& r : unphasedRegions_) writeUnphasedRegion(r.contig, r.start, r.end);
      unphasedRegions_.clear();
    }
    unphasedRegions_.push_back({shard.contig, shard.start, shard.end});
  }
  if (!result) return;

  // If mergePhaseBlocks returns true, the head block was joined into the current tail and is
  // dropped. Otherwise their ranges are clipped at the border, the old tail is written, and the
  // head becomes the tail.
  if (result->headBlock) {
    if (!currTailBlock_) {
      currTailBlock_ = std::move(result->headBlock);
    } else if (mergePhaseBlocks(*currTailBlock_, *result->headBlock, settings_.call_conf, settings_.debug)) {
      result->headBlock.reset();
    } else {
      clipRangesAtBorder(*currTailBlock_, *result->headBlock, pendingRanges_, result->ranges);
      writeTailBlock();
      currTailBlock_ = std::move(result->headBlock);
    }
  }
  // A shard with its own tail block closes the current tail, which must be written before the
  // shard's blocks, since those lie later in the genome.
  if (result->tailBlock && currTailBlock_) writeTailBlock();
  if (!result->blocks.empty()) {
    setOutputContig(result->blocks.front().chr);
    for (const PhaseBlock& pb : result->blocks) writeOutPhaseBlock(pb);
  }
  if (result->tailBlock) currTailBlock_ = std::move(result->tailBlock);
  for (const PhaseRange& r : result->ranges) appendPhaseRange(pendingRanges_, r);
  // Ranges within `margin` of the shard end may still grow with the next
  // shard; the rest are final.
  const uint32_t keepFrom = shard.end > settings_.margin ? shard.end - settings_.margin : 0;
  while (!pendingRanges_.empty()) {
    const PhaseRange& r = pendingRanges_.front();
    // Ranges are written in order up to the first one on this contig that ends after keepFrom.
    // Ranges of earlier contigs are always written.
    if (sameName(r.contig, shard.contig) && r.end > keepFrom) break;
    writeBedRange(r);
    pendingRanges_.pop_front();
  }
}

// Writes the last tail block and the remaining records, then closes the VCF writers. The held BED
// ranges are written before close commits the staged BED file.
void VariantPhaser::finish() {
  if (modeMask & (1u << kModeHelp)) return;
  if (currTailBlock_) {
    setOutputContig(currTailBlock_->chr);
    writeOutPhaseBlock(*currTailBlock_);
    currTailBlock_.reset();
  }
  for (const PendingRegion& r : unphasedRegions_) writeUnphasedRegion(r.contig, r.start, r.end);
  unphasedRegions_.clear();
  reader_.reset();
  writer_->close();
  writer_.reset();
  if (extWriter_) {
    extWriter_->close();
    extWriter_.reset();
  }
  if (bed_) {
    for (const PhaseRange& r : pendingRanges_) writeBedRange(r);
    pendingRanges_.clear();
    bed_->close();
    bed_.reset();
  }
}

// Registers this algorithm under the name VariantPhaser.
static TemplateAlgoBuilder<VariantPhaser> variantPhaserBuilder("VariantPhaser");

}  // namespace phaser
