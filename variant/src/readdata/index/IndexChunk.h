// The unit of every index query: a range of a file given as two offsets.
// For BGZF files (BAM, .vcf.gz) these are virtual offsets (block address
// << 16 | offset in the block); for plain files, byte offsets.
#pragma once

#include <cstdint>

struct IndexChunk {
  uint64_t begin = 0;
  uint64_t end = 0;

  friend bool operator==(const IndexChunk&, const IndexChunk&) = default;
  friend auto operator<=>(const IndexChunk&, const IndexChunk&) = default;
};
