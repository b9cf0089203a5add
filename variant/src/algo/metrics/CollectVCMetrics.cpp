/*
 * Measures a VCF call set against dbSNP, writing one summary row over the whole set and one detail
 * row per sample. The constructor reads the two file options and refuses a file whose contigs do
 * not fit the reference. It then opens both output files with their header line, opens the two
 * readers and takes the sample names. Each Engine works on its own copies of the readers, resets
 * its counter at every shard and counts the records of each step; done packs the counts into a
 * Result. merge adds each Result into the totals, and finish derives the ratios and writes both
 * tables.
 */
#include "algo/metrics/CollectVCMetrics.h"

#include <algorithm>
#include <sstream>

#include "algo/OptionParser.h"
#include "algo/metrics/MetricFile.h"
#include "base/error.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// getopt returns the short letters d and v for these options, and the constructor picks the target
// field by those letters.
const OptionSpec kVcOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input VCF file for analysis"},
    {nullptr, 0, 0, nullptr},
};

// The table files: the title line, the rows, an empty line.
std::string table(const char* title, const std::string& rows) { return std::string(title) + "\n" + rows + "\n"; }

}  // namespace

CollectVCMetrics::CollectVCMetrics(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kVcOptions);
  if (printAlgoHelp(*this, parser,
                 "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                 "         --algo %s [algo_options] --vcf/-v input.vcf \\\n"
                 "         --dbsnp/-d dbsnp.vcf outputPrefix\n\n"))
    return;
  const std::string header = metricHeaderLine(ctx, argc, argv, false);
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    // A repeated option replaces the earlier path, and every file given is checked against the
    // reference, not only the last one.
    std::string* path = c == 'd' ? &dbsnpPath : c == 'v' ? &vcfPath : nullptr;
    if (!path) throw InvalidArgument(name + ": unknown option");
    *path = optarg;
    // A file on other contigs would count nothing and look like a clean
    // call set; it is refused before any output exists.
    if (!checkVcfAgainstReference(ctx.reference, optarg, 0))
      throw InvalidArgument(name + ": Contigs in vcf " + *path + " are not compatible with reference");
  }
  // The output files are created before the two path checks below. If those checks throw, the
  // destructor closes the files.
  const std::string prefix = metricOutputPath(argc, argv, name);
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  summaryPath = prefix + ".variant_calling_summary_metrics";
  detailPath = prefix + ".variant_calling_detail_metrics";
  // Both files are opened and given the header line the same way, through pointers to their
  // members.
  for (auto [file, path] : {std::pair{&summaryFile, &summaryPath}, std::pair{&detailFile, &detailPath}}) {
    *file = openMetricFile(*path, name);
    std::fprintf(*file, "%s\n", header.c_str());
  }
  if (dbsnpPath.empty()) throw InvalidArgument(name + ": no reference dbSNP file");
  if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
  // These readers are opened once here, and every engine builds its own copy from them.
  vcf = std::make_unique<VCFCache>(vcfPath.c_str());
  dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
  VCFHeader vcfHeader;
  vcf->readHeader(vcfHeader);
  // The sample order of the header fixes the index of each detail record and the order of the
  // detail rows.
  samples = vcfHeader.getSamples();
}

CollectVCMetrics::~CollectVCMetrics() {
  // Only a run that failed gets here with a file open; the run's clean-up
  // removes it.
  if (summaryFile) std::fclose(summaryFile);
  if (detailFile) std::fclose(detailFile);
}

void CollectVCMetrics::init() {
  // One zeroed record per sample; merge adds each shard's detail for sample s into the record at
  // index s.
  if (ctx->mode != kModeHelp) details.assign(samples.size(), VariantCallingMetric());
}

Algo::Engine* CollectVCMetrics::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

void CollectVCMetrics::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // The Result is owned from here, so it is freed on every return. Shard details beyond the sample
  // count are not added.
  std::unique_ptr<Result> shard(static_cast<Result*>(result));
  summary.add(shard->summary, false);
  for (size_t s = 0; s < details.size() && s < shard->details.size(); ++s) details[s].add(shard->details[s], true);
}

void CollectVCMetrics::finish() {
  if (ctx->mode == kModeHelp) return;
  summary.derive(false);
  for (VariantCallingMetric& d : details) d.derive(true);
  std::ostringstream summaryRows, detailRows;
  writeSummaryRow(summaryRows, summary);
  summaryRows << '\n';
  for (size_t s = 0; s < details.size(); ++s) {
    writeDetailRow(detailRows, samples[s], details[s]);
    detailRows << '\n';
  }
  const std::string summaryText = table(kVariantCallingSummaryTitle, summaryRows.str());
  const std::string detailText = table(kVariantCallingDetailTitle, detailRows.str());
  // Each table is written in one piece, and its file is closed before the next table is written.
  std::fwrite(summaryText.data(), 1, summaryText.size(), summaryFile);
  closeMetricFile(summaryFile, name, summaryPath);
  std::fwrite(detailText.data(), 1, detailText.size(), detailFile);
  closeMetricFile(detailFile, name, detailPath);
  // The readers are released only once both tables are on disk.
  vcf.reset();
  dbsnp.reset();
}

// ---------------------------------------------------------------------------
// Engine

CollectVCMetrics::Engine::Engine(const AlgoContext& ctx, CollectVCMetrics* algo)
    : Algo::Engine(ctx, algo),
      vcf_(algo->vcf ? std::make_unique<VCFCache>(*algo->vcf) : nullptr),
      dbsnp_(algo->dbsnp ? std::make_unique<VCFCache>(*algo->dbsnp) : nullptr),
      counter_(algo->samples.size()) {}

CollectVCMetrics::Engine::~Engine() = default;

void CollectVCMetrics::Engine::begin() {
  Algo::Engine::begin();
  // A shard may lie on another contig than the last one, so both readers are pointed at it and the
  // counter starts again from zero.
  if (vcf_) vcf_->setContig(ctx->shard.contig);
  if (dbsnp_) dbsnp_->setContig(ctx->shard.contig);
  counter_.reset();
}

void CollectVCMetrics::Engine::exec(int32_t pos, int32_t end) {
  lo = end;
  // Without both readers, as after help mode, or on an empty step, nothing is counted.
  if (!vcf_ || !dbsnp_ || end <= pos) return;
  records_.clear();
  vcf_->load(uint32_t(pos), uint32_t(end));
  vcf_->get(uint32_t(pos), uint32_t(end), records_);
  // Records beginning before the bound were counted by an earlier step.
  const uint32_t bound = uint32_t(countingBound(ctx->shard, pos));
  std::erase_if(records_, [bound](const VCFCacheEvent* e) { return e->pos < bound; });
  if (records_.empty()) return;
  // A record taken from the gap before an interval begins before the step:
  // the known sites are read from the first record on, so that a known SNP
  // there is found too.
  uint32_t from = uint32_t(pos);
  // from is the lowest of the step start and every kept record's position: a record at 950 in a
  // step starting at 1000 makes dbSNP be read from 950.
  for (const VCFCacheEvent* e : records_) from = std::min(from, e->pos);
  known_.clear();
  dbsnp_->load(from, uint32_t(end));
  dbsnp_->get(from, uint32_t(end), known_);
  // One class entry per known record, each -1 before dbsnpMembership is called.
  knownClasses_.assign(known_.size(), -1);
  for (const VCFCacheEvent* e : records_) {
    bool inDbsnpSnp = false, inDbsnpIndel = false;
    // Both flags are cleared for each record, so one record's membership never carries over to the
    // next.
    dbsnpMembership(known_, knownClasses_, e->pos, inDbsnpSnp, inDbsnpIndel);
    counter_.countRecord(*e, inDbsnpSnp, inDbsnpIndel);
  }
}

Algo::Result* CollectVCMetrics::Engine::done() {
  // The Result holds copies of this engine's counts, and merge takes ownership of it.
  auto* r = new Result;
  r->summary = counter_.summary;
  r->details = counter_.details;
  return r;
}

// Registers the algorithm under the name CollectVCMetrics.
const TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics");
