// Reads placed on an assembled haplotype say which one; the Entropy
// annotator counts the reads of each haplotype through this interface.
#pragma once

class HaplotypeIndexedRead {
 public:
  virtual ~HaplotypeIndexedRead() = default;
  virtual int haplotypeIndex() const = 0;  // -1: on no haplotype
};
