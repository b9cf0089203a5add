// Registration of the germline annotators.  One initialiser registers them
// all so that both the key order and the builder order (the order in which
// annotators run) are fixed by this table.
#include "algo/annotator/GermlineAnnotators.h"

namespace {

// One table row: a function returning a builder, plus the INFO and FORMAT keys that builder
// serves.
struct Registration {
  AnnotatorBuilder& (*builder)();
  std::initializer_list<const char*> infoKeys;
  std::initializer_list<const char*> formatKeys;
};

// The constant is initialised by an immediately invoked lambda during static initialisation of
// this translation unit, so all registration runs once before main; its value is not read in this
// file.
const bool registered = [] {
  const Registration table[] = {
      {alleleCountAnnotatorBuilder, {"AN", "AC", "AF", "MLEAC", "MLEAF"}, {}},
      {coverageAnnotatorBuilder, {"DP", "UDP", "MQ", "RAW_MQ", "QD", "AS_MQ", "AS_RAW_MQ", "AS_QD"}, {"MIN_DP"}},
      {gqStatAnnotatorBuilder, {"CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"}, {}},
      {inbreedingAnnotatorBuilder, {"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"}, {}},
      {mqZeroAnnotatorBuilder, {"MQ0"}, {}},
      {rankSumAnnotatorBuilder,
       {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ", "AS_BaseQRankSum",
        "AS_MQRankSum", "AS_ReadPosRankSum", "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum"},
       {}},
      {strandBiasAnnotatorBuilder, {"FS", "SOR", "AS_FS", "AS_SOR", "AS_SB_TABLE"}, {"SB", "SAC"}},
      {tandemRepeatAnnotatorBuilder, {"RPA", "RU", "STR"}, {}},
      {gcContentAnnotatorBuilder, {"GC"}, {}},
      {medianMetricsAnnotatorBuilder, {}, {"MBQ", "MPOS", "MFRL", "MMQ"}},
      {phaserAnnotatorBuilder, {}, {"PGT", "PID"}},
      {entropyAnnotatorBuilder, {"Entropy"}, {}},
  };
  // Every key of a row is mapped to the same builder object, so strand bias, for example, has
  // seven keys pointing at one instance.
  for (const Registration& row : table) {
    // Each builder function returns a function-local static, so the stored address stays valid
    // after this lambda returns.
    AnnotatorBuilder* builder = &row.builder();
    for (const char* key : row.infoKeys) registerAnnotatorBuilder(annotationRegistryInfo(), key, builder);
    for (const char* key : row.formatKeys) registerAnnotatorBuilder(annotationRegistryFormat(), key, builder);
  }
  return true;
}();

}  // namespace
