// The germline annotators: their builders (registered at start-up, in the
// order below, under their INFO and FORMAT keys) and the statistics they
// compute, which other callers reuse.
//
//   AlleleCount     AN AC AF MLEAC MLEAF
//   Coverage        DP UDP MQ RAW_MQ QD AS_MQ AS_RAW_MQ AS_QD, FORMAT MIN_DP
//   GQStat          CCC NCC GQ_MEAN GQ_STDDEV
//   Inbreeding      InbreedingCoeff AS_InbreedingCoeff ExcessHet
//   MQZero          MQ0
//   RankSum         BaseQRankSum ClippingRankSum MQRankSum ReadPosRankSum
//                   ReadPosEndDist NBQ AS_{BaseQ,MQ,ReadPos}RankSum and AS_RAW_ forms
//   StrandBias      FS SOR AS_FS AS_SOR AS_SB_TABLE, FORMAT SB SAC
//   TandemRepeat    RPA RU STR
//   GCContent       GC
//   MedianMetrics   FORMAT MBQ MPOS MFRL MMQ
//   Phaser          FORMAT PGT PID (values written by the read-backed phaser)
//   Entropy         Entropy
#pragma once

#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/hapbam/HaplotypeIndexedRead.h"

AnnotatorBuilder& alleleCountAnnotatorBuilder();
AnnotatorBuilder& coverageAnnotatorBuilder();
AnnotatorBuilder& gqStatAnnotatorBuilder();
AnnotatorBuilder& inbreedingAnnotatorBuilder();
AnnotatorBuilder& mqZeroAnnotatorBuilder();
AnnotatorBuilder& rankSumAnnotatorBuilder();
AnnotatorBuilder& strandBiasAnnotatorBuilder();
AnnotatorBuilder& tandemRepeatAnnotatorBuilder();
AnnotatorBuilder& gcContentAnnotatorBuilder();
AnnotatorBuilder& medianMetricsAnnotatorBuilder();
AnnotatorBuilder& phaserAnnotatorBuilder();
AnnotatorBuilder& entropyAnnotatorBuilder();

// Two-sided Fisher exact p-value of the 2x2 table {a, b, c, d} (REF forward,
// REF reverse, ALT forward, ALT reverse); a table of more than 2 x cap reads
// is first scaled to about cap reads.
double fisherExactPValue(int cap, const int table[4]);
// Symmetric odds ratio of a strand table (every cell plus one).
double strandOddsRatio(const int table[4]);
// Phred of a p-value, not below 0.
double phredScaledPValue(double p);

// One-sided mid-p exact test of excess heterozygosity under Hardy-Weinberg.
double excessHetPValue(int homRef, int het, int homVar);

// Wilcoxon rank-sum z of listA against listB (NaN when either is empty);
// `correction` -1 adds one half to U above the exact small-sample range.
double rankSumTest(int correction, const std::vector<int>& listA, const std::vector<int>& listB);

// Median of integers: 0 when empty, the rounded-up mean of the middle two
// of an even count.
int medianOf(std::vector<int>& values);
