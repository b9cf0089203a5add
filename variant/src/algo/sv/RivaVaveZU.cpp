/*
 * Runs structural-variant calling in up to three stages, set by the stage option: collect
 * alignment records from the reads, cluster them into candidates, and call the candidates into a
 * VCF, with an optional haplotype BAM. Stage -1 runs all three in one run. Stages 0, 1 and 2 each
 * run one, passing data between runs through the signature and candidate files. During the walk
 * the engines only gather SvReadAlignment records, and merge moves these into the algorithm.
 * finish then runs collect, cluster and call in that order, sharing signatures and candidates in
 * memory.
 */
#include "algo/sv/RivaVaveZU.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "algo/OptionParser.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/sv/SvCaller.h"
#include "algo/sv/SvCluster.h"
#include "algo/sv/SvHapBam.h"
#include "base/error.h"
#include "base/textutil.h"
#include "base/timer.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/read/ReadCache.h"

namespace {

// This order must match kOptions, because the index that getopt returns picks both the option's
// name and its switch case.
enum OptionIndex {
  kOptMinMapQual,
  kOptReadFlagMask,
  kOptMinSvSize,
  kOptMaxSvSize,
  kOptMaxBndOffDist,
  kOptMinBridge,
  kOptMinSvCluster,
  kOptStage,
  kOptDebug,
  kOptCandidate,
  kOptSignature,
  kOptMinDp,
  kOptMinAf,
  kOptMaxVarSizeBndf,
  kOptMaxDepth,
  kOptIndelIgnoreBnd,
  kOptBamOutput,
  kOptIgnoreBnd,
  kOptGroupShardSize,
};

const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"min_sv_size", 1, 0, "Minimum sv size (default: 25)"},
    {"max_sv_size", 1, 0, nullptr},
    {"max_bnd_off_dist", 1, 0, nullptr},
    {"min_bridge", 1, 0, nullptr},
    {"min_sv_cluster", 1, 0, nullptr},
    {"stage", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"candidate", 1, 0, nullptr},
    {"signature", 1, 0, nullptr},
    {"min_dp", 1, 0, "Minimum depth (default: 2)"},
    {"min_af", 1, 0, "Minimum af (default 0.15)"},
    {"max_var_size_bndf", 1, 0, nullptr},
    {"max_depth", 1, 0, nullptr},
    {"indel_ignore_bnd", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"ignore_bnd", 1, 0, nullptr},
    {"group_shard_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

constexpr uint32_t kFixedFlagMask = 0x360204;

// Only checks that the text parses. Each range check is made later, against the values once all
// options are read.
int32_t intOption(const char* algo, const char* option, const char* text) {
  int32_t v;
  if (!parseInt32(text, v))
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s, not an integer", algo, option, text));
  return v;
}

}  // namespace

RivaVaveZU::RivaVaveZU(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  const char* algo = name.c_str();
  const std::string commandLine = algoCommandLine(ctx, argc, argv);
  header.addCommandLine(name, "\"" + commandLine + "\"");
  OptionParser parser;
  parser.addTable(kOptions);
  // When help is printed, the constructor returns at once, leaving options, output and contigs
  // unset.
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
                    "[algo_options] output.vcf[.gz]\n\n"))
    return;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // Only 0 is accepted from the parser. Any other return is reported as an unknown option.
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", algo));
    const char* v = optarg;
    const char* opt = kOptions[index].name;
    switch (index) {
      case kOptMinMapQual:
        if (!parseInt32(v, param.minMapQual) || param.minMapQual < 0 || param.minMapQual > 255)
          throw InvalidArgument(ERROR_MESSAGE("svcollect: invalid min_map_qual %s", v));
        break;
      case kOptReadFlagMask: param.readFlagMask = parseReadFlagMask(param.readFlagMask, v, kFixedFlagMask); break;
      case kOptMinSvSize: param.minSvSize = intOption(algo, opt, v); break;
      case kOptMaxSvSize: param.maxSvSize = intOption(algo, opt, v); break;
      case kOptMaxBndOffDist: param.maxBndOffDist = intOption(algo, opt, v); break;
      case kOptMinBridge: param.minBridge = intOption(algo, opt, v); break;
      case kOptMinSvCluster: param.minSvCluster = intOption(algo, opt, v); break;
      case kOptStage: param.stage = intOption(algo, opt, v); break;
      case kOptDebug: param.debug = intOption(algo, opt, v); break;
      case kOptCandidate: candidatePath = v; break;
      case kOptSignature: signaturePath = v; break;
      case kOptMinDp: param.minDp = intOption(algo, opt, v); break;
      case kOptMinAf: {
        char* end = nullptr;
        errno = 0;
        // The end pointer rejects empty text and trailing characters ("0.2x"), and errno rejects
        // overflow. No range is checked.
        param.minAf = std::strtod(v, &end);
        if (!*v || *end || errno == ERANGE)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s, not a number", algo, opt, v));
        break;
      }
      case kOptMaxVarSizeBndf: param.maxVarSizeBndf = intOption(algo, opt, v); break;
      case kOptMaxDepth: param.maxDepth = intOption(algo, opt, v); break;
      // Any nonzero integer switches it on.
      case kOptIndelIgnoreBnd: param.indelIgnoreBnd = intOption(algo, opt, v) != 0; break;
      case kOptBamOutput: bamOutput = v; break;
      case kOptIgnoreBnd: param.ignoreBnd = intOption(algo, opt, v) != 0; break;
      case kOptGroupShardSize: param.groupShardSize = intOption(algo, opt, v); break;
      default: throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", algo));
    }
  }
  // The first argument left after the options is the output path. Later arguments are not read.
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  output = argv[optind];
  if (param.stage < -1 || param.stage > 2) throw InvalidArgument(ERROR_MESSAGE("%s: invaid stage", algo));
  // A full run with debug also keeps its intermediate files: it needs
  // their paths before the walk, not after it.
  const bool writesSignatures = param.stage == 0 || (param.stage == -1 && param.debug);
  const bool needsSignatures = writesSignatures || param.stage == 1;
  const bool needsCandidates = param.stage == 1 || param.stage == 2 || (param.stage == -1 && param.debug);
  if (needsSignatures && signaturePath.empty())
    throw InvalidArgument(ERROR_MESSAGE("%s: missing signature file", algo));
  if (needsCandidates && candidatePath.empty())
    throw InvalidArgument(ERROR_MESSAGE("%s: missing candidate file", algo));
  // The combined message comes first, so a run missing both inputs reports both.
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", algo));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", algo));
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", algo));
  if (param.minSvSize < 1 || param.maxSvSize <= param.minSvSize)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid min_sv_size %d / max_sv_size %d", algo, param.minSvSize,
                                        param.maxSvSize));
  if (param.groupShardSize < 1)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid group_shard_size %d", algo, param.groupShardSize));
  // The VCF has one sample column: reads of several samples cannot share it.
  const MergedBamHeader* h = ctx.reads->header;
  if (h && h->samples.size() > 1) {
    std::string names;
    for (const char* s : h->samples) names += std::string(names.empty() ? "" : ", ") + s;
    throw InvalidArgument(ERROR_MESSAGE("%s: reads of several samples (%s): one sample per run", algo, names.c_str()));
  }
  // Without a header, or a header without samples, the sample column is named "SAMPLE".
  sample = h && !h->samples.empty() ? h->samples[0] : "SAMPLE";
  // A stage that reads a file fails before the walk when it cannot.
  const std::string& input = param.stage == 1 ? signaturePath : param.stage == 2 ? candidatePath : output;
  // Only stages 1 and 2 read a file given on the command line, and errno from access supplies the
  // reason in the message.
  if ((param.stage == 1 || param.stage == 2) && access(input.c_str(), R_OK) != 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: Failed to open %s file %s: %s", algo,
                                        param.stage == 1 ? "signature" : "candidate", input.c_str(),
                                        std::strerror(errno)));
  // Only stages -1 and 2 write the VCF, so only they check its folder.
  if (param.stage != 0 && param.stage != 1) checkOutputFolder(output);
  if (writesSignatures) checkOutputFolder(signaturePath);
  if (needsCandidates && param.stage != 2) checkOutputFolder(candidatePath);
  // Only the call stage has haplotypes to write.
  if (!bamOutput.empty() && (param.stage == -1 || param.stage == 2)) {
    checkOutputFolder(bamOutput);
    BamHeaderBuilder builder(ctx.reads->header);
    builder.addProgram("varqolin-" + name, commandLine, "");
    hapBam = std::make_unique<HapBamWriter>(*ctx.reads->header, builder, WriterOptions{});
  }
  // Contig names and indices come from the reference; exec and the files look contigs up in this
  // index.
  ctx.reference->getContigs(contigs.list, contigs.index);
  contigs.markPrimary();
}

RivaVaveZU::~RivaVaveZU() = default;

void RivaVaveZU::init() {
  Algo::init();
  // The haplotype BAM is opened here rather than in the constructor, after the base class has been
  // set up.
  if (hapBam) hapBam->open(bamOutput.c_str());
}

void RivaVaveZU::Engine::exec(int32_t a, int32_t b) {
  // lo takes the window's end before any early return.
  lo = b;
  if (!ctx->reads || b <= a) return;
  // Stages 1 and 2 take their input from files, so the reads of the walk are only passed through.
  if (param_.stage > 0) {
    // Reads reaching past the shard are still made; handing them over
    // evicts them once the window passes, instead of holding them to the
    // contig's end.
    ctx->reads->forEachRead(uint32_t(a), uint32_t(b), 0, [](Read*) {});
    return;
  }
  ReadList reads;
  ctx->reads->getReads(uint32_t(a), uint32_t(b), int32_t(param_.readFlagMask), reads);
  const auto& index = static_cast<RivaVaveZU*>(algo)->contigs.index;
  // A shard without a contig name looks up "", and a contig missing from the reference yields no
  // records.
  const auto found = index.find(ctx->shard.contig ? ctx->shard.contig : "");
  if (found == index.end()) return;
  const int32_t tid = found->second;
  for (Read* r : reads) {
    // Keeping only reads that start inside [a, b) records each read once, even when neighbouring
    // shards both fetch it.
    if (r->mapq < param_.minMapQual || r->pos < a || r->pos >= b) continue;
    SvReadAlignment rec;
    if (extractSegments(*r, tid, param_.minSvSize, rec)) records_.push_back(std::move(rec));
  }
}

Algo::Result* RivaVaveZU::Engine::done() {
  auto* r = new Result;
  // swap leaves records_ empty, and the Result goes to the caller, which hands it to merge.
  r->records.swap(records_);
  return r;
}

void RivaVaveZU::merge(const Shard&, Algo::Result* result) {
  // The unique_ptr deletes the Result after its records are moved out; a null result adds nothing.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  records.insert(records.end(), std::make_move_iterator(r->records.begin()),
                 std::make_move_iterator(r->records.end()));
}

void RivaVaveZU::finish() {
  // In stage -1 each step reads what the step before it left in signatures or candidates.
  if (param.stage == -1 || param.stage == 0) collect();
  if (param.stage == -1 || param.stage == 1) cluster();
  if (param.stage == -1 || param.stage == 2) call();
}

void RivaVaveZU::collect() {
  // In stage -1, debug also writes the signature file, at the path the constructor required.
  const bool write = param.stage == 0 || param.debug;
  std::string alignText;
  collectSignatures(records, param, signatures, write ? &alignText : nullptr);
  if (write) writeSignatureFile(name, signaturePath, signatures, contigs, alignText);
}

void RivaVaveZU::cluster() {
  // Only stage 1 loads signatures from file; stage -1 uses those collect just built.
  if (param.stage == 1) readSignatureFile(name, signaturePath, contigs, signatures);
  // Shifting right by 20 gives mebibytes.
  const int32_t mb = int32_t(peakMemoryBytes() >> 20);
  std::fprintf(stderr, " Cluster %d signatures , peakmem = %d\n", int32_t(signatures.size()), mb);
  std::sort(signatures.begin(), signatures.end(), signatureBefore);
  SvCluster c{&contigs, &param, ctx->pool};
  candidates.clear();
  c.cluster(signatures, candidates);
  std::fprintf(stderr, "After cluster, candidates count : %d  , peakmem = %d\n", int32_t(candidates.size()),
               int32_t(peakMemoryBytes() >> 20));
  c.generateFromBnds(candidates);
  std::fprintf(stderr, "After generate high-level candiates from Bnds, candidates count : %d  , peakmem = %d\n",
               int32_t(candidates.size()), int32_t(peakMemoryBytes() >> 20));
  const size_t before = candidates.size();
  // Example: with min_sv_cluster 3, a candidate supported by 2 reads is dropped, and one with 3 is
  // kept.
  std::deque<SVCandidateWithReads> kept;
  for (SVCandidateWithReads& x : candidates)
    if (x.support >= param.minSvCluster) kept.push_back(std::move(x));
  candidates.swap(kept);
  std::fprintf(stderr, "Filter %d weak clusters, remain %d clusters\n", int32_t(before - candidates.size()),
               int32_t(candidates.size()));
  std::sort(candidates.begin(), candidates.end(), candidateBefore);
  if (param.stage == 1 || param.debug) writeCandidateFile(name, candidatePath, candidates, contigs);
  // Once candidates exist, call reads only them, so the signatures are cleared.
  signatures.clear();
}

void RivaVaveZU::call() {
  if (param.stage == 2) {
    // Stage 2 replaces the candidates with those read from the candidate file.
    candidates.clear();
    readCandidateFile(name, candidatePath, contigs, candidates);
  }
  header.setContigs(contigs.list, nullptr);
  header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
  header.addInfo("SVLEN", "A", "Integer", "\"Difference in length between REF and ALT alleles\"");
  header.addInfo("AF", "A", "Float", "\"Allele Frequency\"");
  header.addInfo("END", "1", "Integer", "\"End position on CHROM\"");
  // The debug-only INFO fields are declared only when debug is set.
  if (param.debug) {
    header.addInfo("CID", "1", "Integer", "\"Call cluster: cluster shard x 10000 + cluster within the shard\"");
    header.addInfo("RID", "1", "Integer", "\"Call within its cluster\"");
  }
  header.addSample(sample.c_str());
  header.addStandardFormat("GT");
  header.addStandardFormat("AD");
  header.addFormat("PID", "1", "String",
                   "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                   "samples) connects records within a phasing group\"");
  header.addFormat("PGT", "1", "String",
                   "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                   "relation to one another\"");
  // Calling reads bases, never qualities or tags: the workers' caches,
  // cloned from the run's, keep names, CIGARs and decoded bases only, unless
  // the haplotype BAM writes the reads (with their qualities).  The walk is
  // over and algorithms finish one at a time, so the run's cache makes no
  // other clone meanwhile; it is given back as it was.
  struct KeptParts {
    ReadCache* cache;
    ReadParts before;
    ~KeptParts() { cache->keepReadParts(before); }
  } kept{ctx->reads, ctx->reads->readParts()};
  // Qualities are decoded only when the haplotype BAM writes whole reads; otherwise the cache
  // keeps bases only.
  ctx->reads->keepReadParts(hapBam ? ReadParts::kWhole : ReadParts::kBases);
  SvCaller caller(param, contigs, ctx->reference, ctx->reads, ctx->pool);
  SvHapBamOutput hapBamOutput(hapBam.get());
  if (hapBam) caller.hapBam = &hapBamOutput;
  caller.loadCandidates(candidates);
  caller.run(header, output);
  // The BAM is closed only after run, once the caller has handed over every haplotype read.
  if (hapBam) hapBam->close();
  if (caller.hardClippedPrimaries)
    std::fprintf(stderr, "%s: %lld primary records with hard clips left out of base calling\n", name.c_str(),
                 (long long)caller.hardClippedPrimaries);
  // The call status goes to candidatePath + ".call", e.g. "cand.txt.call". Both conditions are
  // cases in which the constructor required a candidate path.
  if (param.stage == 2 || param.debug) {
    const std::string path = candidatePath + ".call";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw RuntimeError(ERROR_MESSAGE("Failed to open candidate call file %s", path.c_str()));
    const std::string text = caller.callStatusText();
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is checked as well as fwrite, because buffered data is written out at close and can
    // fail there.
    if (std::fclose(f) != 0 || !ok)
      throw RuntimeError(ERROR_MESSAGE("Failed to write candidate call file %s", path.c_str()));
  }
}

static TemplateAlgoBuilder<RivaVaveZU> rivaVaveZUBuilder("RivaVaveZU");
