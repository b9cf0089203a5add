// Fuzz target: arbitrary bytes taken as the text of a BAM header (the
// SAM header lines), with a binary contig table chosen by the first byte.
// Reading it, merging it with itself and with a fixed well-formed header,
// with shared and per-input read groups and with a read-group replacement,
// then ordering the contigs of the inputs, either succeeds or throws; it
// never crashes or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/ContigCheck.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadGroupModifier.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/io/BGZFHandle.h"

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}

// The decompressed bytes of a header: magic, text, contig table.
std::string headerBytes(const std::string& text, int contigs) {
  std::string s = "BAM\1";
  put32(s, uint32_t(text.size()));
  s += text;
  put32(s, uint32_t(contigs));
  static const char* const names[] = {"chr1", "chr2", "chrM"};
  static const uint32_t lengths[] = {1000, 500, 16569};
  for (int i = 0; i < contigs; ++i) {
    put32(s, uint32_t(std::strlen(names[i]) + 1));
    s.append(names[i], std::strlen(names[i]) + 1);
    put32(s, lengths[i]);
  }
  return s;
}

struct Input {
  std::vector<uint8_t> bgzf;
  std::unique_ptr<BAMImpl> handle;
  explicit Input(const std::string& raw, const char* name) {
    {
      auto* sink = new MallocIOHandle();
      BGZFHandle z(sink, 0);
      z.write(raw.data(), raw.size());
      z.close();
      bgzf = sink->bytes();
    }
    handle.reset(new BAMImpl(new MemoryIOHandle(bgzf.data(), bgzf.size()), name));
    handle->open("r");
  }
};

const char kGood[] =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n"
    "@RG\tID:rg1\tSM:s1\tLB:l1\n@PG\tID:bwa\tPN:bwa\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int contigs = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int variant = 0; variant < 4; ++variant) {
    try {
      Input fuzzed(headerBytes(text, contigs), "fuzz.bam");
      Input again(headerBytes(text, contigs), "again.bam");
      Input good(headerBytes(kGood, 2), "good.bam");
      std::vector<BAMHandle*> inputs = {fuzzed.handle.get()};
      if (variant & 1) inputs.push_back(again.handle.get());
      if (variant & 2) inputs.push_back(good.handle.get());
      ReadGroupModifier modifier("=ID:added\tSM:added", 0);
      std::vector<ReadHeaderModifier*> modifiers = {&modifier};
      MergedBamHeader merged(inputs, variant == 3 ? &modifiers : nullptr, variant != 2);
      MergedBamHeader copy(merged);
      for (const Contig& c : copy.contigs) copy.getContigIndex(c.name);
      orderContigsFromInputs(merged);
    } catch (const Exception&) {
    }
  }
  return 0;
}
