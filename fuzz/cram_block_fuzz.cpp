// Fuzz target: arbitrary bytes parsed as one CRAM block (each version's
// layout), decompressed, and read as a compression header and as a slice
// header; the first byte picks the version.  Each step either succeeds or
// throws CramFormatError; none reads out of bounds.
#include <cstddef>
#include <cstdint>

#include "readdata/cram/CramDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t kVersions[] = {1 * 256, 2 * 256 + 1, 3 * 256};
  const int32_t version = kVersions[data[0] % 3];
  cram::ByteCursor c(data + 1, size - 1);
  try {
    cram::CramBlock b = cram::readBlock(c, version, true);
    cram::decompressBlock(b);
    b.content = cram::kCompressionHeaderBlock;
    try {
      cram::parseCompressionHeader(b, version);
    } catch (const cram::CramFormatError&) {
    }
    b.content = cram::kSliceHeaderBlock;
    cram::parseSliceHeader(b, version);
  } catch (const cram::CramFormatError&) {
  }
  return 0;
}
