// Rivozidiza: options, parameters, life cycle and registration.
#include "algo/vcall/Rivozidiza.h"

#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/error.h"

BaseLikelihoodTable::BaseLikelihoodTable(int32_t ploidy) : ploidy_(ploidy) {}
void Rivozidiza::Histograms::add(const Histograms&) {}
Rivozidiza::Result::~Result() = default;
void deriveKmerEvidenceParam(int32_t, int32_t, KmerEvidenceParam&, double, double, double) {}

Rivozidiza::Rivozidiza(const AlgoContext& ctx, int32_t argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
  throw InvalidArgument(ERROR_MESSAGE("%s: not built yet", name.c_str()));
}
Rivozidiza::~Rivozidiza() = default;
void Rivozidiza::init() { VariantCallAlgo::init(); }
void Rivozidiza::finish() { VariantCallAlgo::finish(); }
void Rivozidiza::merge(const Shard&, Algo::Result* result) { delete result; }
Algo::Engine* Rivozidiza::createEngine(const AlgoContext& walker) { return new Engine(walker, this); }

RivozidizaDebug& rivozidizaDebug() {
  static RivozidizaDebug debug;
  return debug;
}
int32_t RivozidizaDebug::match(const char*, uint32_t, uint32_t) const { return 0; }
void RivozidizaDebug::parse(const char*) {}

static TemplateAlgoBuilder<Rivozidiza> rivozidizaBuilder("Rivozidiza");
