// _SvCall: a hidden algorithm that runs the somatic SV call on evidence
// files TNsv wrote, standing in for the somatic caller that will embed both
// stages.  Read pairs are counted from the inputs (pair-end mode, the
// default); --pairend_mode 0 writes the candidates without them and needs
// no reads.
//
//   driver -r ref.fa -i t.bam -i n.bam --passthru --algo _SvCall --data D.vcf.gz --mate M.vcf.gz
//          --tumor_sample T [--normal_sample N] [--min_sv_size 100] [--sv_type FUS]
//          [--read_support 3] [--min_read_pair_support 10] [--pairend_mode 1]
//          [--syn_mode 1] [--max_sv_size N] [--realign_cmd scripts/sv-align]
//          [--coverage_prefix P ...] out.vcf.gz
//
// --syn_mode 1 takes the synthetic road (imprecise DEL, DUP, INV); the
// realignment command reads FASTQ on standard input and writes SAM.
#include <cstdio>
#include <map>

#include "algo/OptionParser.h"
#include "algo/TNsv/SvCall.h"
#include "algo/algo.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/ReadCache.h"

namespace {

const OptionSpec kSvCallOptions[] = {
    {"data", 1, 0, "SV data file of TNsv"},
    {"mate", 1, 0, "SV mate file of TNsv"},
    {"tumor_sample", 1, 0, "Tumour sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"min_sv_size", 1, 0, "Least SV size (MinSVSize)"},
    {"sv_type", 1, 0, "SV types to detect"},
    {"read_support", 1, 0, "Least read support of a breakpoint (default: automatic)"},
    {"min_read_pair_support", 1, 0, "Least tumour read pairs of a call (MinReadPairSupport)"},
    {"pairend_mode", 1, 0, "Count read pairs of the inputs (1, default) or not (0)"},
    {"syn_mode", 1, 0, "Synthetic road: imprecise DEL, DUP and INV (1) or not (0, default)"},
    {"max_sv_size", 1, 0, "Largest SV size (MaxSVSize)"},
    {"realign_cmd", 1, 0, "Aligner command: FASTQ on standard input, SAM on standard output"},
    {"coverage_prefix", 1, 0, "Coverage file prefix of a sample (normal first; repeat per sample)"},
    {"debug", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

class SvCallAlgo : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    using Algo::Engine::Engine;
    void exec(int32_t, int32_t end) override { lo = end; }
    Algo::Result* done() override { return nullptr; }
  };

  SvCallAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
    OptionParser parser;
    parser.addTable(kSvCallOptions);
    if (ctx.mode == kModeHelp) {
      modeMask |= 1u << kModeHelp;
      return;
    }
    in.name = name;
    optind = 1;
    int index = -1;
    for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
      if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
      const std::string o = kSvCallOptions[index].name;
      if (o == "data") in.dataPath = optarg;
      else if (o == "mate") in.matePath = optarg;
      else if (o == "tumor_sample") in.tumourSample = optarg;
      else if (o == "normal_sample") in.normalSample = optarg;
      else if (o == "sv_type") in.param.sv_type = optarg;
      else if (o == "debug") in.debug = true;
      else if (o == "min_sv_size") in.param.MinSVSize = number(o, optarg);
      else if (o == "read_support") in.param.read_support_override = number(o, optarg);
      else if (o == "min_read_pair_support") in.param.MinReadPairSupport = number(o, optarg);
      else if (o == "pairend_mode") in.param.pairend_mode = number(o, optarg);
      else if (o == "syn_mode") in.param.syn_mode = number(o, optarg);
      else if (o == "realign_cmd") in.alignerCommand = optarg;
      else if (o == "coverage_prefix") in.coveragePrefixes.push_back(optarg);
      else if (o == "max_sv_size") {
        in.param.MaxSVSize = number(o, optarg);
        in.param.MaxSVSize_set = 1;
      }
    }
    if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
    in.outputPath = argv[optind];
    if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
    if (in.dataPath.empty() || in.tumourSample.empty())
      throw InvalidArgument(ERROR_MESSAGE("%s: --data and --tumor_sample are required", name.c_str()));
    if (in.param.pairend_mode != 0 && in.param.syn_mode == 0) {
      if (!ctx.reads)
        throw InvalidArgument(ERROR_MESSAGE("%s: read-pair counting needs the BAM inputs (or --pairend_mode 0)",
                                            name.c_str()));
      bool found = false;
      for (const ReadGroupInfo& group : ctx.reads->header->readGroups)
        if (group.sample && in.tumourSample == group.sample) {
          in.tumourSampleIndex = group.sampleIndex;
          found = true;
        }
      if (!found)
        throw InvalidArgument(ERROR_MESSAGE("%s: no read group of the tumour sample '%s'", name.c_str(),
                                            in.tumourSample.c_str()));
    }
    checkOutputFolder(in.outputPath);
    // The call reads what it needs in finish: with --passthru the driver
    // need not walk the inputs first.
    modeMask |= 1u << kModeNonTraversal;
  }

  void init() override {
    if (modeMask & (1u << kModeHelp)) return;
    Algo::init();
  }
  void finish() override {
    if (modeMask & (1u << kModeHelp)) return;
    std::map<std::string, int32_t> names;
    ctx->reference->getContigs(in.contigs, names);
    in.pool = ctx->pool;
    in.reference = ctx->reference;
    in.tempDir = ctx->tempDir;
    if (in.param.pairend_mode != 0 && in.param.syn_mode == 0) in.reads = ctx->reads;
    in.referencePath = ctx->reference->path;
    CallSomaticSVs(in);
  }
  void merge(const Shard&, Algo::Result* result) override { delete result; }
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override { return new Engine(walkerContext, this); }

 private:
  int32_t number(const std::string& option, const char* text) const {
    int32_t value = 0;
    if (!parseInt32(text, value))
      throw InvalidArgument(
          ERROR_MESSAGE("%s: option --%s needs an integer, not '%s'", name.c_str(), option.c_str(), text));
    return value;
  }

  SvCallInputs in;
};

const TemplateAlgoBuilder<SvCallAlgo> svCallBuilder("_SvCall");

}  // namespace
