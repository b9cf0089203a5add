// _SvCall: a hidden algorithm that runs the somatic SV call on evidence
// files TNsv wrote, standing in for the somatic caller that will embed both
// stages.  It takes no reads.
//
//   driver -r ref.fa --algo _SvCall --data D.vcf.gz --mate M.vcf.gz --tumor_sample T
//          [--normal_sample N] [--min_sv_size 100] [--sv_type FUS] [--read_support 3] out.vcf.gz
#include <cstdio>
#include <map>

#include "algo/OptionParser.h"
#include "algo/TNsv/SvCall.h"
#include "algo/algo.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/fasta/FAHandle.h"

namespace {

const OptionSpec kSvCallOptions[] = {
    {"data", 1, 0, "SV data file of TNsv"},
    {"mate", 1, 0, "SV mate file of TNsv"},
    {"tumor_sample", 1, 0, "Tumour sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"min_sv_size", 1, 0, "Least SV size (MinSVSize)"},
    {"sv_type", 1, 0, "SV types to detect"},
    {"read_support", 1, 0, "Least read support of a breakpoint (default: automatic)"},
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
    in.param.pairend_mode = 0;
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
    }
    if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
    in.outputPath = argv[optind];
    if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
    if (in.dataPath.empty() || in.tumourSample.empty())
      throw InvalidArgument(ERROR_MESSAGE("%s: --data and --tumor_sample are required", name.c_str()));
    checkOutputFolder(in.outputPath);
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
