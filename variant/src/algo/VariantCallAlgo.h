// The base of every variant caller: its options and output header, per-shard
// temporary VCF output joined in shard order, the join of partial outputs of
// a sharded run (--merge), record emission with genotype fields, dbSNP
// identifiers and annotations, and gVCF reference-confidence blocks.
//
// A caller derives from VariantCallAlgo and VariantCallAlgo::Engine:
//
//   MyCaller(ctx, argc, argv) : VariantCallAlgo(ctx, argc, argv) {
//     addCommandLine(argc, argv);          // provenance line, as typed
//     ... own option table: sets emitMode, callConf, gqBands, outputFile,
//         calls setAnnotations once with every --annotation value ...
//   }
//   Engine::exec:  fill refStart/refEnd/refBases and dbsnpEvents, compute
//     SampleLikelihoods per sample, n = computeQual(...), and when n != 0
//     emitVariant(...); in gvcf mode feed other positions to addRefConfidence.
//
// Ownership: the algorithm owns its annotators, its VCFCache readers and the
// output writer (deleted by finish).  Each engine owns a clone of the writer
// for its shard's temporary file and its own VCFCache copies; everything of
// the algorithm that engines point at is read-only once init has run.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/annotator/Annotator.h"
#include "algo/vcall/AlleleCountPriors.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"


// Reads a model file into its header text and its body (the JSON bundle);
// false when the file cannot be read.  The sealed model-file format supplies
// the real reader; until one is installed every model file is refused.
using ModelFileReader = std::function<bool(const std::string& path, std::string& header, std::string& body)>;
ModelFileReader& modelFileReader();

// Fills `bands` with the ascending GQ band starts of a list such as
// "1-60,60-99/10,99" (lo-hi/step pieces; a lone number is one band) and
// INT_MAX; false for a malformed or overlapping list.  A null text gives
// only INT_MAX.
bool parseGQBands(std::vector<int>& bands, const char* text);

// Kinds of the ALTs against REF: 1 SNP, 2 indel, 4 MNP, 8 breakend (an ALT
// beginning or ending with '.'); empty ALTs and ALTs equal to REF add none.
int variantTypeMask(const Allele& ref, const std::vector<Allele>& alts);

// Whether a dbSNP event's ALT (against the event's REF) is the same change
// as a record's ALT (against the record's REF), also when one of the two is
// written with more trailing reference bases.
bool dbsnpAlleleMatches(const Allele& eventRef, const Allele& eventAlt, const Allele& recordRef,
                        const Allele& recordAlt);

// The pieces of a text cut at every ',', empty pieces included, appended.
void splitCommas(const std::string& text, std::vector<std::string>& out);

// A given-allele VCF's allele text as an Allele: symbolic alleles ("<...>")
// become their one-byte code.
Allele givenAlleleText(const char* text, int32_t length);
// Whether a given ALT can be genotyped: not empty, not symbolic, not the
// spanning deletion, only A, C, G, T and N in either case.
bool usableGivenAlt(const Allele& a);

class VariantCallAlgo : public Algo {
 public:
  enum EmitMode { kEmitVariant = 0, kEmitConfident = 1, kEmitAll = 2, kEmitGvcf = 3 };
  enum GenotypeModel { kCoalescent = 0, kMultinomial = 1 };
  enum VarType { kVarSnp = 1, kVarIndel = 2, kVarMnp = 4, kVarBreakend = 8 };

  class Result : public Algo::Result, public GVCFWriter::Result {
   public:
    uint64_t size() const override;
    std::string tempFile;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, VariantCallAlgo* algo);
    ~Engine() override;
    void begin() override;
    Algo::Result* done() override;
    // Prints the record to the shard's temporary file and indexes it.
    virtual void writeRecord(VCFRecord& record);

    // Site quality and kept ALTs from the allele-count models: ALTs that
    // fail get length 0; non-zero when the site is to be written.
    int computeQual(const Allele& ref, std::vector<Allele>& alts, std::vector<SampleLikelihoods>& samples,
                    double& qual, bool isSnp);
    void emitVariant(int32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                     std::vector<SampleLikelihoods>& genotypes, const ReadList* pileup, double qual,
                     const std::vector<ReadClip>* clips, const double* likelihoods);
    void emitVariantRecord(const char* contig, int32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                           std::vector<SampleLikelihoods>& genotypes, double qual, const ReadList* pileup,
                           const std::vector<ReadClip>* clips, const double* likelihoods, int32_t refStart,
                           int32_t refEnd, const std::vector<char>& refBases,
                           const std::vector<const VCFCache::Event*>& dbsnpEvents);

    // Adds positions [start, end) to the reference blocks: per position the
    // reference base, the depth and n + 1 genotype log10 likelihoods.
    void addRefConfidence(int32_t start, int32_t end, const char* bases, const int32_t* depths,
                          const double* likelihoods, int32_t n);
    // Closes the open reference block: set aside as the shard's first, or
    // written.
    void flushRefBlock();

    // The genotype fields of the record for every sample (see the .cpp).
    void fillGenotypes(AnnotationContext& context);
    // The fields every caller's annotation context carries: the site, REF
    // and ALTs as the annotators are to see them, the read clips and their
    // likelihood rows (or none), the reference window, the sample tables and
    // the output header.
    void fillSiteContext(AnnotationContext& context, const char* contig, int32_t pos, const Allele& ref,
                         const std::vector<Allele>& alts, const std::vector<ReadClip>* clips,
                         const double* likelihoods, int32_t refStart, int32_t refEnd, const char* refBases) const;
    void setDbsnpId(const std::vector<const VCFCache::Event*>& events);

    VariantCallAlgo* caller;
    const VCFHeader* header;
    const std::vector<std::unique_ptr<Annotator>>* annotators;
    const std::vector<std::string>* samples;
    const std::vector<int>* sampleIds;
    const std::vector<int>* sampleIndexById;
    std::string outputFile;
    std::string tempFile;
    double callConf;
    double emitConf;
    int32_t emitMode;
    int32_t genotypeModel;
    int32_t varTypes;
    GVCFWriter* writer = nullptr;
    const std::vector<int>* gqBands;
    GQBlock current;  // the open reference block
    GQBlock first;    // the shard's first finished block; start kUnsetStart: none yet
    AlleleCountPriors priors;
    AlleleFrequencyResult alleleFrequency;
    VCFRecord record;
    VCFCache* dbsnp = nullptr;
    VCFCache* given = nullptr;
    std::vector<const VCFCache::Event*> dbsnpEvents;
    int32_t refStart = 0;
    int32_t refEnd = 0;
    std::vector<char> refBases;

   private:
    bool firstIsNone() const { return first.start == GQBlock::kUnsetStart && first.end == GQBlock::kUnsetStart; }
    char baseAt(int32_t pos, int32_t start, int32_t end, const std::vector<char>& bases) const;
  };

  VariantCallAlgo(const AlgoContext& ctx, int32_t argc, char** argv);
  ~VariantCallAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  void report(RunSummary& summary) override;
  virtual bool loadModel(const void* json) { return true; }

  bool addInfoAnnotation(const std::string& key);
  bool addFormatAnnotation(const std::string& key);
  bool removeInfoAnnotation(const std::string& key);
  bool removeFormatAnnotation(const std::string& key);
  // Applies every --annotation name in order ("none", "!KEY", "KEY"); each
  // unknown name is printed, then one InvalidArgument.
  void setAnnotations(const std::vector<std::string>& names);
  void addCommandLine(int argc, char** argv);
  void addCommandLineHeader(const std::string& commandLine);
  // Replaces --model PATH (or --model=PATH) by the model's parameter words.
  void loadModelOption(int& argc, char**& argv);
  void loadSplitConfig(const std::string& path);
  void initAnnotators();
  GVCFWriter* createWriter(const std::string& name, const std::string& output,
                           const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& header,
                           const GenomeIndex::Param& param);
  // Joins the partial outputs of a sharded run into outputFile.
  void mergePartialFiles(const std::vector<std::string>& files);
  // The set-up checks that need the options: one sample in gvcf mode, the
  // dbSNP file against the reference, the split groups against the
  // samples, the heterozygosity against the chromosomes.  Callers run it at
  // the end of their constructors so that a refusal ends the run while it
  // is set up, before any output exists; init runs it again.
  void checkSetup();
  // Opens the --given VCF into `given`, refusing one whose contigs differ
  // from the reference's.
  void openGivenVcf(const std::string& path);
  // --sample: only the named input samples are called, in the order named;
  // each unknown or repeated name is printed, then one InvalidArgument.
  void selectSamples(const std::vector<std::string>& names);
  // Refuses a heterozygosity that the samples' chromosome count cannot carry.
  void checkHeterozygosity() const;
  // The chromosomes of all samples together: diploid samples unless the
  // caller knows better.
  virtual int64_t chromosomeCount() const { return int64_t(samples.size()) * 2; }
  // Option values of the callers, read whole: a finite number, or a whole
  // number in the int range.  Anything else ("abc", "3x", an empty text,
  // nan) is refused with InvalidArgument "<algo>: invalid <option> <value>"
  // instead of silently becoming 0.
  double numberOption(const char* option, const char* value) const;
  int32_t integerOption(const char* option, const char* value) const;
  // --emit_mode (variant, confident, all, and gvcf where `gvcf` allows it)
  // and --genotype_model (coalescent, multinomial), in any letter case;
  // another word is refused with "<algo>: unknown emit mode <value>" or
  // "<algo>: unknown genotype model <value>".
  void emitModeOption(const char* value, bool gvcf);
  void genotypeModelOption(const char* value);

  VCFHeader header;
  std::vector<std::unique_ptr<Annotator>> annotators;
  std::set<std::string> infoAnnotations;
  std::set<std::string> formatAnnotations;
  std::vector<std::string> samples;
  std::vector<int> sampleIds;
  std::vector<int> sampleIndexById;
  double callConf = 30;
  double emitConf = 30;
  int32_t emitMode = kEmitVariant;
  int32_t genotypeModel = kCoalescent;
  int32_t varTypes = kVarSnp | kVarIndel;
  GVCFWriter* writer = nullptr;
  std::vector<int> gqBands;
  std::vector<std::string> inputFiles;
  std::string outputFile;
  std::string dbsnpFile;
  std::map<std::string, std::vector<std::string>> splitGroups;
  VCFCache* dbsnp = nullptr;
  VCFCache* given = nullptr;
  AlleleCountPriors priors;
  std::function<void()> mergeJob;
  std::string modelFile;
  std::string modelId;
  std::vector<std::string> modelParams;
  std::vector<char*> modelArgv;
};
