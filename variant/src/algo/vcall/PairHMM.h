// Log10 likelihoods of reads given candidate haplotypes under a pair hidden
// Markov model (match, insertion and deletion states).
//
//   PairHMM hmm = PairHMM::germline(pcrIndelModel);    // at set-up
//   if (!hmm.setParams(phmmParams)) ... refuse the option;
//   PairHMM::checkEngineChoice(algoName);              // once, in init
//   // on any thread, for disjoint read ranges of one matrix:
//   PairHMM::computeLikelihoods(&hmm, clips, haps, out, begin, end, 0);
//
// `out` is row-major, one row of haps.size() cells per clip; a row whose
// first cell is NaN on entry is skipped.  The PairHMM and its model are
// read-only once set up and shared by all threads; each thread keeps its own
// pair of engines (a primary one and a double-precision fallback).
//
// A read model (Model) turns a read clip's qualities into per-position
// transition terms through Engine::setReadPosition, and bounds a read's row
// of likelihoods afterwards.  An engine runs the forward algorithm for one
// read against one haplotype after another, reusing the cells that the
// previous haplotype of the same read shares with the new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "readdata/filter/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

class PairHMM {
 public:
  // Named numeric settings of a model (the callers' phmm_param option).
  using ParamMap = std::map<std::string, double>;

  class Engine {
   public:
    // The engine of one of the twelve names "drh", "frh", "dhr", "fhr",
    // "drhsse", "frhsse", "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx",
    // "fhravx" (element type d/f, layout rh/hr, instruction set); null for
    // any other name.  RuntimeError when the processor lacks the
    // instruction set of the name.
    static std::unique_ptr<Engine> create(const char* name);

    virtual ~Engine() = default;

    // Sizes the engine for reads of up to maxReadLen bases and haplotypes of
    // up to maxHapLen bases, and `scratch` to scratchBytes (growth zeroed).
    // Forgets every cell: a read must be loaded again afterwards.
    virtual void init(int maxReadLen, int maxHapLen, int scratchBytes) = 0;

    // Stores the terms of read position pos (0 <= pos < readLen <=
    // maxReadLen).  Positions of a read come in ascending order from 0;
    // position 0 starts a new read and drops the cells of the previous one.
    // All four qualities are Phred values 0..127.
    virtual void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                 uint8_t gcp) = 0;

    // log10 P(read | hap) of the loaded read (readLen bases, 1 <= readLen <=
    // maxReadLen) against hap (1 <= hapLen <= maxHapLen), with every start
    // column equally likely.  Bases compare as bytes; 'N' on either side
    // matches anything.  The previous haplotype of the same read must still
    // be in place: its cells are reused where the two share a prefix or a
    // suffix.  With debug set, the cells used are written to stderr.
    virtual double compute(int readLen, const uint8_t* read, int hapLen, const uint8_t* hap, bool debug) = 0;

    // The read model's per-read work space; the engine never reads it.
    std::vector<uint8_t> scratch;
    int maxReadLen = 0;
    int maxHapLen = 0;
  };

  class Model {
   public:
    virtual ~Model() = default;
    // Applies the keys the model knows; each rejected value is reported on
    // stderr (one line) and leaves its member unchanged.  False when any key
    // was rejected.
    virtual bool setParams(const ParamMap& params) = 0;
    // Bytes of Engine::scratch that setupRead needs for a read of readLen.
    virtual int engineBufferSize(int readLen) const = 0;
    // Loads every position of the clip into the engine.
    virtual void setupRead(const ReadClip& clip, Engine* engine, bool debug) const = 0;
    // Bounds the clip's row of nHaps likelihoods (refIndex: the reference
    // column or -1); NaN in row[0] marks the read as unusable.
    virtual void capLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const = 0;

    // The value of `key` in params, or `current` when absent.  Rejected
    // values throw std::domain_error (not an integer, NaN) or
    // std::out_of_range (outside the member's range, infinite), with the
    // text "PairHMM param <key> value <value> is ...".
    static uint8_t intParam(const ParamMap& params, const char* key, uint8_t current);
    static double doubleParam(const ParamMap& params, const char* key, double current);
    static int32_t flagParam(const ParamMap& params, const char* key, int32_t current);
  };

  // The read models, by unmistakable names.  pcrIndelModel: 0 none,
  // 1 hostile, 2 aggressive, 3 conservative; any other index is refused
  // (InvalidArgument, see requirePcrIndelModel).
  static PairHMM germline(int pcrIndelModel);
  // Germline model whose gap qualities come from a PCR indel model file.
  static PairHMM germlineWithPcrFile(const std::string& path);
  // Reads of sample normalSample get the normal model, all others the tumour
  // model.
  static PairHMM tumorNormal(int pcrIndelModel, int normalSample);
  // The pileup genotyper's model: gap qualities from BI/BD or homopolymer runs.
  static PairHMM pileupIndel(uint8_t gapOpen, uint8_t gapContinuation);

  // InvalidArgument naming the index unless it is 0..3.
  static void requirePcrIndelModel(int pcrIndelModel);

  explicit PairHMM(std::unique_ptr<Model> model) : model_(std::move(model)) {}
  PairHMM(PairHMM&&) = default;
  PairHMM& operator=(PairHMM&&) = default;

  bool setParams(const ParamMap& params) { return model_->setParams(params); }
  const Model& model() const { return *model_; }

  // The engine name this process uses: the environment variable "phmm"
  // when set, else the fastest the processor runs.
  static std::string engineName();
  // Throws InvalidArgument "<algoName>: ..." naming the value when "phmm"
  // names no engine or one whose instruction set the processor lacks.
  // Callers run it once at set-up, so no worker thread meets the failure.
  static void checkEngineChoice(const std::string& algoName);
  // Name of the calling thread's primary engine; null before the thread's
  // first computeLikelihoods.
  static const char* threadEngineName();

  // Fills rows readBegin..readEnd-1 of out (see the top of this file) and
  // returns once they are filled.  A call whose own rows are all taken then
  // fills rows of other calls on the same matrix still running, a read at a
  // time from the one with the most left, so that chunks on pool threads
  // end together; the values are those of one call.  debug < 0 dumps every
  // read and haplotype; debug = k > 0 only cell k-1 (read index * nHaps +
  // haplotype index); a call with debug set fills only its own rows.
  static void computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& haplotypes, double* out, unsigned readBegin,
                                 unsigned readEnd, int debug);

  // Single-precision results below this log10 value are recomputed in double.
  static constexpr double kFallbackThreshold = -64.12;

 private:
  std::unique_ptr<Model> model_;
};

// Reads a phmm_param text of comma-separated key=number items into params (a
// later key wins); false when an item lacks its '=' or a whole finite number.
bool parsePhmmParamText(const std::string& text, PairHMM::ParamMap& params);
