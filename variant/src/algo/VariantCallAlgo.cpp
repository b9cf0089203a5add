// The caller base: options, header, output set-up, shard merge and the join
// of partial outputs.  The engine's side is in VariantCallEngine.cpp.
#include "algo/VariantCallAlgo.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/textutil.h"
#include "base/math/logspace.h"
#include "base/version.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/VCFSplitWriter.h"

// Returns the process's one reader by reference, so it can be replaced; loadModelOption calls it
// with the path and receives the header text and the body.
ModelFileReader& modelFileReader() {
  // The sealed model-file format is not part of this build: without an
  // installed reader every model file is refused with the caller's message.
  static ModelFileReader reader = [](const std::string&, std::string&, std::string&) { return false; };
  return reader;
}

namespace {

// Each key is added in the constructor through addInfoAnnotation, whose result is not checked, so
// a key the registry does not know is left out without a message.
const char* const kDefaultInfoKeys[] = {"AC",  "AF",  "AN", "DP",          "MLEAC",           "MLEAF",
                                        "MQ",  "MQ0", "QD", "FS",          "SOR",             "BaseQRankSum",
                                        "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff",
                                        "ExcessHet"};

// These bands are used only when none were set before a GVCF header is made.
const char* const kDefaultGQBands = "1-60,60-99/10,99";

}  // namespace

// Turns band text into increasing GQ lower bounds ending with INT_MAX; on any bad piece it leaves
// bands empty and returns false. Each piece is lo-hi/step, lo-hi, or a single lo meaning lo to
// lo+1, so "1-60,60-99/10,99" gives 1 to 59, then 60, 70, 80 and 90, then 99 and INT_MAX.
bool parseGQBands(std::vector<int>& bands, const char* text) {
  bands.clear();
  if (text) {
    std::string all(text);
    size_t from = 0;
    while (true) {
      size_t comma = all.find(',', from);
      std::string piece = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      int lo = 0, hi = 0, step = 1;
      // A piece that does not start with a number reads as start 0, which
      // no band may have.
      int n = std::sscanf(piece.c_str(), "%d-%d/%d", &lo, &hi, &step);
      if (n < 1) lo = 0;
      if (n < 2) hi = lo + 1;
      if (n < 3) step = 1;
      int last = bands.empty() ? 0 : bands.back();
      // Each piece must start above the last band so far (above 0 for the first), cover at least
      // one value and step forward.
      if (lo <= last || lo >= hi || step < 1) {
        bands.clear();
        return false;
      }
      for (long v = lo; v < hi; v += step) bands.push_back(int(v));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // A null text gives the single band INT_MAX, the closing bound that every list ends with.
  if (bands.empty() || bands.back() != INT_MAX) bands.push_back(INT_MAX);
  return true;
}

// Classifies each alternative against the reference and ORs the kinds together. An empty
// alternative or one equal to the reference adds nothing; a '.' at either end is a breakend, a
// change of length is an indel, and an equal length is an SNP for a one-base reference or an MNP
// otherwise. Reference A with alternatives G and A. gives kVarSnp | kVarBreakend.
int variantTypeMask(const Allele& ref, const std::vector<Allele>& alts) {
  int mask = 0;
  for (const Allele& a : alts) {
    if (a.length <= 0) continue;
    if (a.length == ref.length && std::memcmp(a.bases, ref.bases, size_t(a.length)) == 0) continue;
    if (a.bases[0] == '.' || a.bases[a.length - 1] == '.') mask |= VariantCallAlgo::kVarBreakend;
    else if (a.length != ref.length) mask |= VariantCallAlgo::kVarIndel;
    else if (ref.length == 1) mask |= VariantCallAlgo::kVarSnp;
    else mask |= VariantCallAlgo::kVarMnp;
  }
  return mask;
}

// Contigs and the reference path go into the header only when a reference is given; samples come
// from the read header in its order, with identity maps between sample ids and columns until
// selectSamples reorders them.
VariantCallAlgo::VariantCallAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  if (ctx.reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> index;
    ctx.reference->getContigs(contigs, index);
    header.setContigs(contigs, ctx.reference->build.c_str());
    header.addMeta("reference", ("file://" + ctx.reference->path).c_str());
  }
  if (ctx.reads && ctx.reads->header) {
    for (const char* s : ctx.reads->header->samples) samples.emplace_back(s);
    for (size_t i = 0; i < samples.size(); ++i) {
      sampleIds.push_back(int(i));
      sampleIndexById.push_back(int(i));
    }
  }
  for (const char* key : kDefaultInfoKeys) addInfoAnnotation(key);
  priors.snpHeterozygosity = 0.001;
  priors.indelHeterozygosity = 0.000125;
  priors.heterozygosityStdDev = 0.01;
}

VariantCallAlgo::~VariantCallAlgo() {
  delete dbsnp;
  delete given;
  delete writer;
}

// ---------------------------------------------------------------------------
// Annotation selection

bool VariantCallAlgo::addInfoAnnotation(const std::string& key) {
  // A key is stored only if a builder for it exists; the removing methods make the same check, so
  // removing an unknown key also returns false.
  if (!chooseAnnotatorBuilder(annotationRegistryInfo(), key, this)) return false;
  infoAnnotations.insert(key);
  return true;
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& key) {
  if (!chooseAnnotatorBuilder(annotationRegistryFormat(), key, this)) return false;
  formatAnnotations.insert(key);
  return true;
}

bool VariantCallAlgo::removeInfoAnnotation(const std::string& key) {
  if (!chooseAnnotatorBuilder(annotationRegistryInfo(), key, this)) return false;
  infoAnnotations.erase(key);
  return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& key) {
  if (!chooseAnnotatorBuilder(annotationRegistryFormat(), key, this)) return false;
  formatAnnotations.erase(key);
  return true;
}

// Applies the words in order: "none" clears both sets, a leading '!' removes, and anything else
// adds, trying INFO before FORMAT, so "none,DP" keeps only DP. Every unknown word is printed
// before one error is thrown.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& names) {
  int unknown = 0;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    if (n == "none") {
      infoAnnotations.clear();
      formatAnnotations.clear();
      continue;
    }
    bool ok;
    std::string key = n;
    if (n[0] == '!') {
      key = n.substr(1);
      ok = removeInfoAnnotation(key) || removeFormatAnnotation(key);
    } else {
      ok = addInfoAnnotation(key) || addFormatAnnotation(key);
    }
    if (!ok) {
      std::fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), key.c_str());
      ++unknown;
    }
  }
  if (unknown) throw InvalidArgument(ERROR_MESSAGE("%s: unknown annotations", name.c_str()));
}

void VariantCallAlgo::initAnnotators() {
  annotators = createAnnotators(this, infoAnnotations, formatAnnotations, emitMode == kEmitGvcf, header);
}

// ---------------------------------------------------------------------------
// Provenance, model file, split configuration

void VariantCallAlgo::addCommandLine(int argc, char** argv) {
  // The whole command line is quoted as one header value.
  addCommandLineHeader("\"" + algoCommandLine(*ctx, argc, argv) + "\"");
}

void VariantCallAlgo::addCommandLineHeader(const std::string& commandLine) {
  header.addCommandLine(name, commandLine);
}

// Finds the first --model or --model= argument and loads and checks that model. It then rebuilds
// argc and argv with every model argument replaced by the words of the model's algo_param text, so
// later option parsing sees those words in its place.
void VariantCallAlgo::loadModelOption(int& argc, char**& argv) {
  std::string path;
  bool found = false;
  for (int i = 0; i < argc && !found; ++i) {
    if (std::strcmp(argv[i], "--model") == 0) {
      if (i + 1 >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: Missing model file name", name.c_str()));
      path = argv[i + 1];
      found = true;
    } else if (std::strncmp(argv[i], "--model=", 8) == 0) {
      path = argv[i] + 8;
      found = true;
    }
  }
  if (!found) return;
  std::string headerText, body;
  // With the default reader from modelFileReader this fails, so any --model is refused.
  if (!modelFileReader()(path, headerText, body))
    throw InvalidArgument(ERROR_MESSAGE("%s: Failed to load from model file %s", name.c_str(), path.c_str()));
  modelFile = path;
  // The JSON library's own exceptions would escape as foreign failures;
  // a damaged model names its file like every other model fault.
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw InvalidArgument(
        ERROR_MESSAGE("%s: Malformed model file %s: %s", name.c_str(), path.c_str(), e.what()));
  }
  // algo_name is optional; when present, it must be a string equal to this algorithm's name.
  if (json.is_object() && json.contains("algo_name")) {
    const nlohmann::json& a = json["algo_name"];
    if (!a.is_string() || a.get<std::string>() != name)
      throw InvalidArgument(ERROR_MESSAGE("%s: Incompatible model file %s", name.c_str(), path.c_str()));
  }
  if (!loadModel(&json))
    throw InvalidArgument(ERROR_MESSAGE("%s: Error loading model file %s", name.c_str(), path.c_str()));
  // An absent key returns false; a present key that is not a string is an error.
  auto stringValue = [&](const char* key, std::string& out) {
    if (!json.is_object() || !json.contains(key)) return false;
    const nlohmann::json& v = json[key];
    if (!v.is_string())
      throw InvalidArgument(
          ERROR_MESSAGE("%s: Malformed model file %s: %s is not a string", name.c_str(), path.c_str(), key));
    out = v.get<std::string>();
    return true;
  };
  std::string value;
  if (stringValue("model_ID", value)) {
    modelId = value;
    // An empty model_ID is kept but adds no header line.
    if (!modelId.empty()) header.addMeta("VarqolinModelID", modelId.c_str());
  }
  modelParams.clear();
  // An empty text sets no option: as a word it would read as a second
  // output path.
  if (stringValue("algo_param", value) && !value.empty()) {
    // Cut at every single blank: two blanks in a row give an empty word.
    size_t from = 0;
    while (true) {
      size_t blank = value.find(' ', from);
      modelParams.push_back(value.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
      if (blank == std::string::npos) break;
      from = blank + 1;
    }
  }
  // modelArgv holds pointers into the strings of modelParams and into the caller's argv, so both
  // must outlive any use of the new argv.
  modelArgv.clear();
  modelArgv.reserve(size_t(argc) + modelParams.size() + 1);
  for (int i = 0; i < argc; ++i) {
    // A trailing --model with no value after it is kept as it stands.
    bool spaced = std::strcmp(argv[i], "--model") == 0 && i + 1 < argc;
    if (spaced || std::strncmp(argv[i], "--model=", 8) == 0) {
      for (std::string& p : modelParams) modelArgv.push_back(p.data());
      if (spaced) ++i;
      continue;
    }
    modelArgv.push_back(argv[i]);
  }
  argc = int(modelArgv.size());
  // The null entry closes argv as usual but is not counted in argc.
  modelArgv.push_back(nullptr);
  argv = modelArgv.data();
}

// Reads a tab-separated file of split groups, where the first field names the group and the rest
// are sample names. Lines starting with '#' and blank lines are skipped, an empty first field
// continues the last named group, and a repeated group name adds to it: "G1\tA\tB" followed by
// "\tC" gives G1 = A, B, C.
void VariantCallAlgo::loadSplitConfig(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f)
    throw InvalidArgument(ERROR_MESSAGE("%s: failed to open split config file %s, %s", name.c_str(), path.c_str(),
                                        std::strerror(errno)));
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  char* line = nullptr;
  size_t cap = 0;
  std::unique_ptr<char, void (*)(void*)> freer(nullptr, std::free);
  std::string group;
  size_t lineNumber = 0;
  for (ssize_t n; (n = getline(&line, &cap, f)) >= 0;) {
    // getline may reallocate the buffer and free the old one, so the guard lets go of its old
    // pointer without freeing it and takes the current one.
    freer.release();
    freer.reset(line);
    ++lineNumber;
    std::string text(line, size_t(n));
    // Comments are tested before trailing tabs and newlines are cut, so only a '#' in the very
    // first column marks one.
    if (!text.empty() && text[0] == '#') continue;
    while (!text.empty() && (text.back() == '\t' || text.back() == '\n')) text.pop_back();
    if (text.empty()) continue;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      size_t tab = text.find('\t', from);
      fields.push_back(text.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (!fields[0].empty()) group = fields[0];
    // A data line before any named group is an error.
    if (group.empty()) {
      std::fprintf(stderr, "%s: Missing split group name at line %zu in file %s\n", name.c_str(), lineNumber,
                   path.c_str());
      throw InvalidArgument(ERROR_MESSAGE("%s: failed to load split config file %s", name.c_str(), path.c_str()));
    }
    std::vector<std::string>& members = splitGroups[group];
    for (size_t i = 1; i < fields.size(); ++i)
      if (!fields[i].empty()) members.push_back(fields[i]);
  }
}

void VariantCallAlgo::checkHeterozygosity() const {
  // Priors are checked only when the chromosome count is positive, with the count clamped to the
  // int32 range.
  const int64_t chromosomes = chromosomeCount();
  if (chromosomes > 0) priors.check(int32_t(std::min<int64_t>(chromosomes, INT32_MAX)), name.c_str());
}

// The whole text must be a finite number: "1.5" passes, while "1.5x", an empty text, "inf", "nan"
// or a value beyond the range of double fails with the option's name.
double VariantCallAlgo::numberOption(const char* option, const char* value) const {
  char* end = nullptr;
  errno = 0;
  const double v = value ? std::strtod(value, &end) : 0;
  if (!value || end == value || *end != '\0' || !std::isfinite(v) || errno == ERANGE)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s", name.c_str(), option, value ? value : ""));
  return v;
}

// Case does not matter; "gvcf" counts only when the caller allows GVCF output.
void VariantCallAlgo::emitModeOption(const char* value, bool gvcf) {
  const std::string v = lowerCase(value);
  if (v == "variant") emitMode = kEmitVariant;
  else if (v == "confident") emitMode = kEmitConfident;
  else if (v == "all") emitMode = kEmitAll;
  else if (gvcf && v == "gvcf") emitMode = kEmitGvcf;
  else throw InvalidArgument(ERROR_MESSAGE("%s: unknown emit mode %s", name.c_str(), value ? value : ""));
}

void VariantCallAlgo::genotypeModelOption(const char* value) {
  const std::string v = lowerCase(value);
  if (v == "coalescent") genotypeModel = kCoalescent;
  else if (v == "multinomial") genotypeModel = kMultinomial;
  else throw InvalidArgument(ERROR_MESSAGE("%s: unknown genotype model %s", name.c_str(), value ? value : ""));
}

// Works like numberOption for whole decimal numbers, and also refuses values outside the int32
// range, such as 3000000000.
int32_t VariantCallAlgo::integerOption(const char* option, const char* value) const {
  char* end = nullptr;
  errno = 0;
  const long v = value ? std::strtol(value, &end, 10) : 0;
  if (!value || end == value || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid %s %s", name.c_str(), option, value ? value : ""));
  return int32_t(v);
}

// ---------------------------------------------------------------------------
// Output

namespace {

// Prints every problem of the groups against the header's samples; the
// number of problems.  groupColumns gets each group's sample columns.
int checkSplitGroups(const std::string& algo, const std::map<std::string, std::vector<std::string>>& groups,
                     const std::vector<std::string>& headerSamples,
                     std::map<std::string, std::vector<int>>& groupColumns) {
  // When a sample name is repeated in the header, its first column counts.
  std::map<std::string, int> column;
  for (size_t i = 0; i < headerSamples.size(); ++i) column.emplace(headerSamples[i], int(i));
  std::map<std::string, std::string> placed;
  int problems = 0;
  for (const auto& [group, members] : groups) {
    if (members.empty()) {
      std::fprintf(stderr, "%s: empty split group '%s'\n", algo.c_str(), group.c_str());
      ++problems;
    }
    for (const std::string& s : members) {
      auto c = column.find(s);
      if (c == column.end()) {
        std::fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", algo.c_str(), s.c_str(),
                     group.c_str());
        ++problems;
        continue;
      }
      // A sample found in a second group keeps the column of its first group.
      auto p = placed.find(s);
      if (p != placed.end()) {
        std::fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", algo.c_str(), s.c_str(),
                     group.c_str(), p->second.c_str());
        ++problems;
        continue;
      }
      placed.emplace(s, group);
      groupColumns[group].push_back(c->second);
    }
  }
  // Header samples left out of every group are problems too.
  for (const std::string& s : headerSamples) {
    if (placed.count(s)) continue;
    std::fprintf(stderr, "%s: sample name '%s' not in any split group\n", algo.c_str(), s.c_str());
    ++problems;
  }
  return problems;
}

}  // namespace

// GVCF output takes exactly one sample; the dbSNP file is opened once and, when there is a
// reference, its contigs must match.
void VariantCallAlgo::checkSetup() {
  if (emitMode == kEmitGvcf && samples.size() != 1)
    throw InvalidArgument(ERROR_MESSAGE("%s: Only a single sample is allowed in GVCF emit mode", name.c_str()));
  if (!dbsnpFile.empty() && !dbsnp) {
    dbsnp = new VCFCache(dbsnpFile.c_str());
    if (ctx->reference) {
      std::vector<Contig> contigs;
      std::map<std::string, int32_t> index;
      ctx->reference->getContigs(contigs, index);
      if (!dbsnp->checkContigs(contigs, index, false))
        throw InvalidArgument(ERROR_MESSAGE("%s: contigs in vcf %s are not compatible with the reference",
                                            name.c_str(), dbsnpFile.c_str()));
    }
  }
  // Split groups are checked against the samples only in traversal mode; the columns found here
  // are not kept.
  if (!splitGroups.empty() && ctx->mode == kModeTraversal) {
    std::map<std::string, std::vector<int>> columns;
    if (checkSplitGroups(name, splitGroups, samples, columns) != 0)
      throw InvalidArgument(ERROR_MESSAGE("%s: split group configuration error", name.c_str()));
  }
  checkHeterozygosity();
}

GVCFWriter* VariantCallAlgo::createWriter(const std::string& algoName, const std::string& output,
                                          const std::map<std::string, std::vector<std::string>>& groups,
                                          VCFHeader& hdr, const GenomeIndex::Param& param) {
  // Sharded parts and unsplit output use a plain writer; split groups apply only when the final
  // output is written.
  if (groups.empty() || param.partial) {
    // The writer passes to the caller only after open returns, so an open that throws does not
    // leak it.
    auto w = std::make_unique<GVCFWriter>(algoName.c_str(), param);
    w->open(output.c_str());
    return w.release();
  }
  hdr.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  std::map<std::string, std::vector<int>> columns;
  if (checkSplitGroups(algoName, groups, hdr.samples, columns) != 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: split group configuration error", algoName.c_str()));
  auto w = std::make_unique<VCFSplitWriter>(algoName.c_str(), param);
  w->open(output.c_str(), columns);
  return w.release();
}

void VariantCallAlgo::init() {
  // The mode bits are set before Algo::init; a non-traversal run only joins partial files through
  // mergeJob.
  modeMask |= (1u << kModeSharded) | (1u << kModeNonTraversal);
  Algo::init();
  if (ctx->mode == kModeNonTraversal) {
    mergeJob();
    return;
  }
  checkSetup();
  for (const std::string& s : samples) header.addSample(s.c_str());
  initLog10Cache(2 * int(samples.size()) + 1);
  if (genotypeModel == kMultinomial) priors.derivePseudocounts();
  if (callConf > emitConf || emitMode == kEmitAll || given)
    header.addLine("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  if (varTypes & kVarBreakend) {
    header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
  }
  if (!dbsnpFile.empty()) header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
  if (emitMode == kEmitGvcf) {
    header.addLine("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                   nullptr);
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
    int low = 0;
    char key[64], value[96];
    // With the default bands the header gets GVCFBlock0-1 up to GVCFBlock90-99 and then
    // GVCFBlock99-2147483647, each block running from the previous bound to this one.
    for (int b : gqBands) {
      std::snprintf(key, sizeof key, "GVCFBlock%d-%d", low, b);
      std::snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", low, b);
      header.addMeta(key, value);
      low = b;
    }
  }
  initAnnotators();
  GenomeIndex::Param param;
  param.format = "vcf";
  // Sharded runs write partial outputs that are joined later.
  param.partial = ctx->mode == kModeSharded;
  param.wideBins = emitMode == kEmitGvcf;
  writer = createWriter(name, outputFile, splitGroups, header, param);
  auto contigs = header.getContigs();
  if (!contigs.empty() && writer->index) writer->index->setContigs(contigs.begin()->second);
  if (ctx->pool) writer->setAsync(ctx->pool);
  writer->writeHeader(header);
}

// Joins the parts, in the given order, into the final output and records each part for the size
// report.
void VariantCallAlgo::mergePartialFiles(const std::vector<std::string>& files) {
  GenomeIndex::Param param;
  param.format = "vcf";
  param.partial = false;
  param.wideBins = true;
  if (!files.empty() && !splitGroups.empty()) {
    // The split writer needs the sample columns before anything is joined;
    // they come from the first part.  A part that cannot be read would
    // otherwise quietly give an unsplit output.
    std::unique_ptr<IOHandle> in(IOHandle::openCompressed(files[0].c_str(), "r"));
    if (!in || in->errorCode() != 0 || !header.read(*in))
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to read the header of partial file %s", name.c_str(),
                                       files[0].c_str()));
    in->close();
  }
  writer = createWriter(name, outputFile, splitGroups, header, param);
  if (ctx->pool) writer->setAsync(ctx->pool);
  // Only split output writes a header here.
  if (!splitGroups.empty()) writer->writeHeader(header);
  for (const std::string& f : files) {
    writer->appendFile(f.c_str());
    inputFiles.push_back(f);
  }
  writer->close();
  delete writer;
  writer = nullptr;
}

// Ownership of the shard's result is taken, a null result does nothing, and the temporary file is
// removed after it is merged.
void VariantCallAlgo::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  writer->mergeTempFile(r.get(), r->tempFile.c_str());
  removeTempFile(r->tempFile);
}

void VariantCallAlgo::finish() {
  // There may be no writer here, as mergePartialFiles closes and clears its own.
  if (!writer) return;
  writer->close();
  delete writer;
  writer = nullptr;
}

void VariantCallAlgo::report(RunSummary& summary) {
  std::vector<std::string>& in = summary["input file size"];
  for (const std::string& f : inputFiles) in.push_back(std::to_string(IOHandle::fileSize(f.c_str())));
  summary["output file size"].push_back(std::to_string(IOHandle::fileSize(outputFile.c_str())));
}

// This is an estimate from the spans of the first and last blocks: 1024 plus 16 per held position,
// so blocks 100..150 and none give 1024 + 16 × 50 = 1824.
uint64_t VariantCallAlgo::Result::size() const {
  auto held = [](const GQBlock& b) -> uint64_t { return b.end > b.start ? uint64_t(b.end - b.start) : 0; };
  return 1024 + 16 * (held(first) + held(last));
}

// Appends to out without clearing it; an empty text gives one empty word, and "a,,b" gives three.
void splitCommas(const std::string& text, std::vector<std::string>& out) {
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return;
    from = comma + 1;
  }
}

// Text of at least three characters in angle brackets, such as "<DEL>", becomes a one-byte allele
// holding its symbolic code; any other text is used as it is, with the given length.
Allele givenAlleleText(const char* text, int32_t length) {
  Allele a;
  if (length >= 3 && text[0] == '<' && text[length - 1] == '>') {
    a.bases = VCFRecord::symbolicAlleleCode(text, length);
    a.length = 1;
  } else {
    a.bases = text;
    a.length = length;
  }
  return a;
}

// An allele is refused when it is empty, when it is a single byte below 0x20 or '*', or when any
// byte is zero or not A, C, G, T or N in either case.
bool usableGivenAlt(const Allele& a) {
  if (a.length <= 0) return false;
  if (a.length == 1 && (uint8_t(a.bases[0]) < 0x20 || a.bases[0] == '*')) return false;
  for (int32_t i = 0; i < a.length; ++i)
    if (!a.bases[i] || !std::strchr("ACGTNacgtn", a.bases[i])) return false;
  return true;
}

// A reference must be present; the contigs of the given VCF must agree with it.
void VariantCallAlgo::openGivenVcf(const std::string& path) {
  given = new VCFCache(path.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  ctx->reference->getContigs(contigs, contigIndex);
  if (!given->checkContigs(contigs, contigIndex, false))
    throw InvalidArgument(ERROR_MESSAGE("%s: contigs in vcf %s are not compatible with the reference", name.c_str(),
                                        path.c_str()));
}

// Keeps and reorders the samples as named: samples and sampleIds follow the order of the list, and
// sampleIndexById maps each input column to its new position or to -1. Input A, B, C with names C,
// A gives samples C, A, sampleIds 2, 0 and sampleIndexById 1, -1, 0.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& names) {
  if (names.empty()) return;
  const std::vector<std::string> inputSamples = samples;
  samples.clear();
  sampleIds.clear();
  sampleIndexById.assign(inputSamples.size(), -1);
  int errors = 0;
  // Repeated and unknown names are all reported before one error is thrown; an empty list keeps
  // every sample.
  for (const std::string& s : names) {
    bool placed = false;
    for (const std::string& o : samples) placed = placed || o == s;
    if (placed) {
      std::fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
      ++errors;
      continue;
    }
    int input = -1;
    for (size_t i = 0; i < inputSamples.size() && input < 0; ++i)
      if (inputSamples[i] == s) input = int(i);
    if (input < 0) {
      std::fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
      ++errors;
      continue;
    }
    sampleIndexById[size_t(input)] = int(samples.size());
    samples.push_back(s);
    sampleIds.push_back(input);
  }
  if (errors) throw InvalidArgument(ERROR_MESSAGE("%s: invalid sample list", name.c_str()));
}
