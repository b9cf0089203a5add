// The variant callers' --model option opens bundles through this family's
// codec: installed when the family is linked into the program.
#include "algo/VariantCallAlgo.h"
#include "algo/vmodel/ModelFile.h"

namespace {

const bool readerInstalled = [] {
  modelFileReader() = readModelFile;
  return true;
}();

}  // namespace
