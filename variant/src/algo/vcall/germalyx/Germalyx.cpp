#include "algo/vcall/germalyx/Germalyx.h"

#include "algo/vcall/germalyx/ModelPipe.h"
#include "base/error.h"
#include "readdata/vcf/GVCFWriter.h"

Germalyx::Germalyx(const AlgoContext& ctx, int32_t argc, char** argv)
    : Rivozidiza(ctx, argc, argv, Flavour::kGermalyx) {
  // Help prints only; a merge joins finished outputs and scores nothing.
  if (ctx.mode == kModeHelp || mergeJob || applyOutput.empty()) return;
  const char* algo = name.c_str();
  if (modelFile.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: cannot apply with a model", algo));
  // The scored copy is made by following the output file as it grows:
  // standard output leaves nothing to follow.
  if (outputFile == "-") throw InvalidArgument(ERROR_MESSAGE("%s: cannot apply to an output written to -", algo));
  if (applyOutput == outputFile)
    throw InvalidArgument(ERROR_MESSAGE("%s: the --apply output %s is the output itself", algo, applyOutput.c_str()));
  checkOutputFolder(applyOutput);
  pipe_ = std::make_unique<ModelPipe>(outputFile, applyOutput, modelFile, name);
}

Germalyx::~Germalyx() = default;

void Germalyx::init() {
  Rivozidiza::init();
  // After the writer has created its file, so that the pump can open it.
  if (pipe_) pipe_->start(ctx->pool, writer->growingPath());
}

void Germalyx::finish() {
  // The output is complete (renamed into place, index written) before the
  // pump is told to drain it.
  Rivozidiza::finish();
  if (pipe_) pipe_->finish();
}

static TemplateAlgoBuilder<Germalyx> germalyxBuilder("Germalyx");
