// The read models of the pair-HMM: which qualities each read position
// hands to the engine, and how a read's row of likelihoods is bounded.
//
//   PairHMM hmm = PairHMM::germline(pcrIndelModel);   // HaploModel
//   hmm.setParams({{"insQualCap", 40}});              // phmm_param pairs
//
// HaploModel is the germline model: base qualities capped by mapping
// quality, every quality floored at 6, gap-open qualities lowered in tandem
// repeats by an optional PCR indel model.  TumorNormalModel keeps one
// HaploModel for the normal sample's reads and one for all others.
// IndelModel is the pileup genotyper's: gap qualities from BI/BD, or from
// homopolymer run lengths.  Models are changed only by setParams, before any
// likelihood is computed, and then read by every thread; per-read state
// lives in the engine's scratch bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "algo/vcall/IndelQualModel.h"
#include "algo/vcall/PairHMM.h"

class HaploModel : public PairHMM::Model {
 public:
  // Each setting is named by its key in the parameter map.
  uint8_t insQualCap = 255;           // upper bound of insertion gap-open qualities
  uint8_t delQualCap = 255;           // upper bound of deletion gap-open qualities
  uint8_t constantGCP = 10;           // gap-continuation quality of every position
  uint8_t mapQualCap = 0;             // upper bound of base qualities; 0: the read's mapping quality
  uint8_t baseQualThresh = 18;        // base qualities below it become 6
  double log10MismapRate = -4.5;      // every likelihood is floored this far below the best
  double maxErrorRatePerBase = 0.02;  // expected errors per base, for the poorly-modelled test
  double maxErrorsForRead = 2.0;      // cap on a read's expected errors
  double log10QualPerBase = -4.0;     // log10 likelihood charged per expected error
  int32_t filterPoorlyModeledRead = 1;
  int32_t useSymmetricalCap = 0;      // whether the reference column counts for the floor

  // PCR indel model index 0 (none) or 1..3 (OriginalIndelQualModel).
  explicit HaploModel(int pcrIndelModel);
  // The given model (may be null) caps gap-open qualities.
  explicit HaploModel(std::unique_ptr<IndelQualModel> gapModel);

  bool setParams(const PairHMM::ParamMap& params) override;
  int engineBufferSize(int readLen) const override { return 3 * readLen; }
  void setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void capLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const override;

  const IndelQualModel* gapModel() const { return gapModel_.get(); }

 private:
  std::unique_ptr<IndelQualModel> gapModel_;
};

class TumorNormalModel : public PairHMM::Model {
 public:
  // Both models are HaploModel(pcrIndelModel); the normal one caps base
  // qualities at 60 instead of the mapping quality.
  TumorNormalModel(int pcrIndelModel, int32_t normalSample);

  // Keys prefixed "normal:" or "tumor:" reach one model, others both; in
  // ascending key order, so the key visited last wins.  The normal model is
  // only changed when the tumour model accepted all of its keys.
  bool setParams(const PairHMM::ParamMap& params) override;
  int engineBufferSize(int readLen) const override { return 3 * readLen; }
  void setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void capLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const override;

  // The model of a clip: normal for reads of the normal sample's read groups.
  const HaploModel& modelFor(const ReadClip& clip) const;

  int32_t normalSample;
  HaploModel tumorModel;
  HaploModel normalModel;
};

class IndelModel : public PairHMM::Model {
 public:
  // Gap-open quality by homopolymer run length (entries 0..19; longer runs
  // use entry 19).
  std::vector<uint8_t> gapTable;
  uint8_t indelGOP;  // the gap-open quality gapTable is built from
  uint8_t indelGCP;  // gap-continuation quality of every position

  IndelModel(uint8_t gapOpen, uint8_t gapContinuation);

  // Keys "indelGOP" and "indelGCP"; a new indelGOP rebuilds gapTable.
  bool setParams(const PairHMM::ParamMap& params) override;
  int engineBufferSize(int readLen) const override { return readLen; }
  void setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void capLikelihoods(const ReadClip&, double*, int, int) const override {}

 private:
  void buildGapTable();
};

// The tandem repeat right after position p of bases[0, len): its unit starts
// at p + 1, unitLen <= 8 bases, and repeatCount counts the consecutive copies
// on both sides of the boundary between p and p + 1.  The shortest unit with
// two copies forward wins; without one, the unit is the single next base.
// p must be below len - 1.
void findTandemRepeat(const char* bases, int len, int p, int& unitLen, int& repeatCount);

// One debug line of a read as loaded: name, 1-based reference span, bases,
// base qualities (+33), and the insertion and deletion quality texts.
void dumpRead(std::ostream& out, const ReadClip& clip, const uint8_t* baseQuals, const char* insQuals,
              const char* delQuals);
