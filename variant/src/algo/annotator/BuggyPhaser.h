// Read-backed phasing of the calls of one active region, from which
// assembled haplotypes carry each call's ALT.
//
//   BuggyPhaser phaser(haplotypes.size(), refIndex, &regionRecords);
//   ...per emitted record: regionRecords.push_back(record);
//                          phaser.add(record.alts, carriers);
//   phaser.phase(sampleName);      // writes PGT, PID (and PS) into the records
//
// Calls carried by the same haplotypes are in phase ("0|1" both); calls on
// exactly complementary haplotype sets are in opposite phase ("0|1", "1|0").
// One phaser lives for one region and borrows the caller's record buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

class Phaser {
 public:
  virtual ~Phaser() = default;
  // The ALTs of the record just appended to the buffer and, per allele index
  // (0 = REF), the haplotypes carrying that allele at the site.
  virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypes) = 0;
  virtual void phase(const std::string& sample) = 0;
};

class BuggyPhaser : public Phaser {
 public:
  // refHaplotype: the index of the reference haplotype, -1 when none.
  BuggyPhaser(int nHaplotypes, int refHaplotype, std::vector<VCFRecord>* records);

  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypes) override;
  void phase(const std::string& sample) override;
  virtual void setEmitPhaseSet(bool on) { emitPhaseSet = on; }

  int nHaplotypes;
  int refHaplotype;
  std::vector<VCFRecord>* records;
  int64_t spanTotal = 0;
  std::vector<bool> work;
  // Per recorded call, one bit per haplotype: its carrier state differs
  // from the pivot's (the lowest haplotype other than the reference one).
  std::vector<std::vector<bool>> signatures;
  // Per recorded call, its 1-based position in records; negative when the
  // pivot does not carry the ALT.
  std::vector<int> callIndex;
  bool emitPhaseSet = false;
};
