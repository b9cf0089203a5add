/*
 * Applies a variant-recalibration model to the records of an input VCF, adding to each SNP or
 * indel record a filter chosen from its VQSLOD by tranches or by a cutoff. The constructor turns
 * the options into VqsrModel objects: either several --vqsr_model specs or one model built from
 * the single options, never both. init loads the tranches and recalibration caches, opens the
 * writer and writes the merged header once. Each shard's Engine works on its own copies of the
 * caches and models and writes its window's records to a temp file. merge then appends that file
 * to the output and deletes it.
 */
#include "algo/varcal/ApplyVarCal.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "algo/OptionParser.h"
#include "base/error.h"
#include "base/textutil.h"
#include "base/version.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/TempRegistry.h"

namespace {

// getopt returns 0 for options without a short form, and the constructor then tells them apart by
// their index into this table; only --vcf comes back as 'v'. The null entry ends the table.
const OptionSpec kApplyOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal");

// The header lines of a VCF up to and including the column line; `complete`
// tells whether the column line was found.  Lines keep their newline.
std::vector<std::string> readHeaderLines(const std::string& path, const std::string& name, bool& complete) {
  // Cleared so that an open which fails without setting errno reports EIO rather than an older
  // error.
  errno = 0;
  std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path.c_str(), "r"));
  if (!in)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open file %s, %s\n", name.c_str(), path.c_str(),
                                     std::strerror(errno ? errno : EIO)));
  std::vector<std::string> lines;
  std::string line;
  char buffer[4096];
  complete = false;
  for (;;) {
    // Reads at most 4095 bytes up to a newline, so a longer line needs several calls and is
    // assembled in `line`.
    const int64_t n = in->read_until(buffer, sizeof buffer - 1, '\n');
    if (n < 0)
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed to read from file %s, %s\n", name.c_str(), path.c_str(), in->errorText()));
    // At end of input a last line without a newline is not kept, and `complete` stays false.
    if (n == 0) break;
    line.append(buffer, size_t(n));
    if (line.back() != '\n') continue;  // a long line arrives in pieces
    // The first line not starting with '#' ends the scan and is not returned.
    if (line[0] != '#') break;
    lines.push_back(line);
    const bool columns = line.compare(0, 6, "#CHROM") == 0;
    line.clear();
    if (columns) {
      complete = true;
      break;
    }
  }
  // Read errors can also surface only through errorCode, so it is checked after the loop.
  if (in->errorCode() != 0) throw RuntimeError(ERROR_MESSAGE("%s: %s\n", name.c_str(), in->errorText()));
  in->close();
  return lines;
}

// The editable form of one record: FILTER values and INFO items.
struct RecordView {
  const VCFCache::Event* event = nullptr;
  std::vector<std::string> filters;
  std::map<std::string, std::string> info;

  // FILTER is split at ';' and INFO is parsed into a map unless it is ".". Because the map is
  // sorted, text() writes INFO keys in alphabetical order, not in input order.
  explicit RecordView(const VCFCache::Event& e) : event(&e) {
    splitAtSeparator(e.column(6), ";", filters);
    const char* text = e.column(7);
    if (std::strcmp(text, ".") != 0) parseKeyValueMap(text, ";", "=", info);
  }

  // A lone placeholder in first place ("", "." or PASS in any case) is dropped before adding, and
  // a value already present is not added twice; e.g. {"PASS"} plus "LOW_VQSLOD" gives
  // {"LOW_VQSLOD"}.
  void addFilter(const std::string& value) {
    if (!filters.empty() && (filters[0].empty() || filters[0] == "." || strcasecmp(filters[0].c_str(), "PASS") == 0))
      filters.clear();
    for (const std::string& f : filters)
      if (f == value) return;
    filters.push_back(value);
  }

  std::string text() const {
    const VCFCache::Event& e = *event;
    // POS is rebuilt from the event's 0-based pos, so column 1 is never copied.
    std::string out = std::string(e.column(0)) + "\t" + std::to_string(uint64_t(e.pos) + 1);
    for (int i = 2; e.hasColumn(i); ++i) {
      out += '\t';
      if (i == 6) {
        // An empty filter list prints as PASS.
        if (filters.empty()) out += "PASS";
        for (size_t k = 0; k < filters.size(); ++k) out += (k ? ";" : "") + filters[k];
      } else if (i == 7) {
        if (info.empty()) out += '.';
        bool first = true;
        for (const auto& [key, value] : info) {
          out += first ? "" : ";";
          out += key;
          // Keys with an empty value are flags and are written bare.
          if (!value.empty()) out += "=" + value;
          first = false;
        }
      } else {
        out += e.column(i);
      }
    }
    return out + "\n";
  }
};

// The record's line as it was read.
std::string rawText(const VCFCache::Event& e) {
  // Used for records passed through unchanged.
  std::string out = e.column(0);
  for (int i = 1; e.hasColumn(i); ++i) out += std::string("\t") + e.column(i);
  return out + "\n";
}

std::string provenanceLine(const std::string& name, const std::string& commandLine) {
  return "##VarqolinCommandLine." + name + "=<ID=" + name + ",Version=\"" VARQOLIN_VERSION "\",Date=\"" +
         provenanceDate() + "\",CommandLine=\"" + commandLine + "\">\n";
}

}  // namespace

// Returns the ID field of a structured header line, splitting at commas outside double quotes;
// e.g. `##FILTER=<ID=PASS,Description="a, b">` gives "PASS". A line without "=<" or without an ID
// field gives "".
std::string headerLineId(const std::string& line) {
  const size_t open = line.find("=<");
  if (open == std::string::npos) return "";
  std::string rest = line.substr(open + 2);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  if (!rest.empty() && rest.back() == '>') rest.pop_back();
  bool quoted = false;
  size_t start = 0;
  // The extra pass at i == rest.size() closes the last field.
  for (size_t i = 0; i <= rest.size(); ++i) {
    // A quote preceded by a backslash does not toggle the quoted state.
    if (i < rest.size() && rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) quoted = !quoted;
    if (i == rest.size() || (rest[i] == ',' && !quoted)) {
      if (rest.compare(start, 3, "ID=") == 0) return rest.substr(start + 3, i - start - 3);
      start = i + 1;
    }
  }
  return "";
}

// Every key is checked, and each problem is printed rather than stopping at the first, so one run
// reports them all. var_type becomes a bit mask (SNP 1, INDEL 2, BOTH 3); the constructor's
// overlap check and exec's class match both rely on it.
bool VqsrModel::parseParams(const std::map<std::string, std::string>& map) {
  params = map;
  bool ok = true;
  auto problem = [&](const char* text) {
    std::fputs(text, stderr);
    ok = false;
  };
  for (const auto& [key, value] : params) {
    if (key == "var_type") {
      if (strcasecmp(value.c_str(), "SNP") == 0)
        varType = 1;
      else if (strcasecmp(value.c_str(), "INDEL") == 0)
        varType = 2;
      else if (strcasecmp(value.c_str(), "BOTH") == 0)
        varType = 3;
      else
        problem(ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str()));
    } else if (key == "recal") {
      recalPath = value;
    } else if (key == "tranches_file") {
      tranchesPath = value;
    } else if (key == "sensitivity") {
      double v = 0;
      const int32_t rc = parseDoubleInRange(value.c_str(), 0, 100, v);
      // EINVAL means unparsable text; any other nonzero code means the value falls outside 0..100.
      if (rc == EINVAL)
        problem(ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str()));
      else if (rc != 0)
        problem(ERROR_MESSAGE("%s: %s val %s is out of range [%s, %s]\n", name.c_str(), key.c_str(), value.c_str(),
                              "0.000000", "100.000000"));
      else
        sensitivity = v;
    } else if (key == "vqslod_cutoff") {
      double v = 0;
      if (parseDouble(value.c_str(), v) != 0)
        problem(ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str()));
      else
        vqslodCutoff = v;
    } else {
      problem(ERROR_MESSAGE("%s: Unknown param %s\n", name.c_str(), key.c_str()));
    }
  }
  // These three keys are required even though each is accepted only once above.
  for (const char* key : {"recal", "var_type", "tranches_file"})
    if (!params.count(key)) problem(ERROR_MESSAGE("%s: Missing param %s\n", name.c_str(), key));
  return ok;
}

// Example with tranche minVQSLod values -5, -1, 2: x = 3 gives PASS, x = 0 gives the second
// tranche's name, x = -3 the first's, and x = -10 the first's name plus "+".
std::string VqsrModel::decideFilter(double x) const {
  if (sensitivity && !tranches.empty()) {
    // From the requested level (the last tranche) towards the widest.
    for (size_t i = tranches.size(); i-- > 0;)
      if (x >= tranches[i].minVQSLod) return i + 1 == tranches.size() ? "PASS" : tranches[i].filterName;
    return tranches[0].filterName + "+";
  }
  // Reached when sensitivity is unset or no tranche was kept; with no cutoff either, every value
  // gets PASS.
  if (vqslodCutoff && x < *vqslodCutoff) return "LOW_VQSLOD";
  return "PASS";
}

// Each engine gets its own VCFCache copy so that it can set contigs and load windows on its own.
// windowEvents and positionIndex are per-window working state and are not copied.
std::unique_ptr<VqsrModel> VqsrModel::copy() const {
  auto m = std::make_unique<VqsrModel>();
  m->name = name;
  m->params = params;
  m->varType = varType;
  m->recalPath = recalPath;
  m->tranchesPath = tranchesPath;
  m->tranches = tranches;
  if (recalCache) m->recalCache = std::make_unique<VCFCache>(*recalCache);
  m->sensitivity = sensitivity;
  m->vqslodCutoff = vqslodCutoff;
  return m;
}

ApplyVarCal::ApplyVarCal(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  commandLine = algoCommandLine(ctx, argc, argv);
  OptionParser parser;
  parser.addTable(kApplyOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                    "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                    "         --recal recal.vcf --sensitivity 99 \\\n"
                    "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n"))
    return;
  std::map<std::string, std::string> single;
  // getopt keeps global state, so scanning restarts from the first argument.
  optind = 1;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'v') {
      // The input VCF's contigs are checked against the reference as soon as the option is seen.
      if (!checkVcfAgainstReference(ctx.reference, optarg, 1))
        throw InvalidArgument(
            ERROR_MESSAGE("%s: Contigs in vcf %s are not compatible with reference", name.c_str(), optarg));
      inputPath = optarg;
      continue;
    }
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    const std::string o = kApplyOptions[index].name;
    if (o == "vqsr_model") {
      auto model = std::make_unique<VqsrModel>();
      // This temporary name only labels errors from parseParams; the model is renamed after its
      // var_type once parsing succeeds.
      model->name = "recal_mode";
      std::map<std::string, std::string> map;
      parseKeyValueMap(optarg, ",", "=", map);
      if (!model->parseParams(map))
        throw InvalidArgument(ERROR_MESSAGE("%s: Failed to parse recal model \"%s\"\n", name.c_str(), optarg));
      const std::string type = model->params["var_type"];
      model->name = "vqsl_model_" + type;
      for (const auto& m : models) {
        // Equal masks are a duplicate; any shared bit, as with BOTH against SNP, is a conflict.
        // Masks are therefore disjoint, so at most one model acts on any record.
        if (m->varType == model->varType)
          throw InvalidArgument(ERROR_MESSAGE("%s: Duplicated vqsr model for var_type %s\n", name.c_str(), type.c_str()));
        if (m->varType & model->varType)
          throw InvalidArgument(
              ERROR_MESSAGE("%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                            name.c_str(), type.c_str(), m->params["var_type"].c_str()));
      }
      models.push_back(std::move(model));
    } else if (o == "ignore_input_filters") {
      std::vector<std::string> names;
      splitAtSeparator(optarg, ",", names);
      for (const std::string& n : names)
        if (n != ".") ignoreFilters.insert(n);
    } else {
      // If an option is repeated, its last value wins.
      single[o] = optarg;
    }
  }
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (inputPath.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing input vcf file", name.c_str()));
  if (!models.empty()) {
    if (!single.empty())
      throw InvalidArgument(ERROR_MESSAGE(
          "%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] are "
          "exclusive\n",
          name.c_str()));
  } else {
    auto model = std::make_unique<VqsrModel>();
    model->name = name;
    // Without any model options, the single model defaults to SNP.
    if (!single.count("var_type")) single["var_type"] = "SNP";
    if (!model->parseParams(single))
      throw InvalidArgument(ERROR_MESSAGE("%s: Failed to parse recal model\n", name.c_str()));
    models.push_back(std::move(model));
  }
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  ctx.reference->getContigs(contigs, contigIndex);
  GenomeIndex::Param param;
  param.format = "vcf";
  param.partial = ctx.mode == kModeSharded;
  writer = std::make_unique<VCFWriter>(name.c_str(), param);
}

ApplyVarCal::~ApplyVarCal() = default;

void ApplyVarCal::prepareModel(VqsrModel& model, bool& failed) {
  // Both set is reported but loading continues, so the caller sees every problem of the model
  // before throwing.
  if (model.sensitivity && model.vqslodCutoff) {
    std::fputs(ERROR_MESSAGE("%s: Cannot set both --sensitivity and --vqslod_cutoff\n", model.name.c_str()), stderr);
    failed = true;
  }
  // With neither set, a cutoff of 0 applies.
  if (!model.sensitivity && !model.vqslodCutoff) model.vqslodCutoff = 0.0;
  std::vector<Tranche> all = readTranchesFile(model.tranchesPath);
  for (const Tranche& t : all)
    if (!model.sensitivity || t.targetTruthSensitivity >= *model.sensitivity) model.tranches.push_back(t);
  if (model.tranches.empty())
    std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n", model.tranchesPath.c_str());
  if (!model.recalPath.empty()) model.recalCache = std::make_unique<VCFCache>(model.recalPath.c_str());
}

void ApplyVarCal::init() {
  // Help mode only prints usage, so nothing is loaded or opened.
  if (modeMask & (1u << kModeHelp)) return;
  Algo::init();
  inputCache = std::make_unique<VCFCache>(inputPath.c_str());
  for (auto& m : models) {
    bool failed = false;
    // Models are prepared before the output is opened, so a bad model throws before any output
    // file is created.
    prepareModel(*m, failed);
    if (failed) throw InvalidArgument(ERROR_MESSAGE("%s: Failed to load vqsr model\n", m->name.c_str()));
  }
  writer->open(outputPath.c_str());
  if (writer->index) writer->index->setContigs(contigs);
  writeHeader();
}

void ApplyVarCal::writeHeader() {
  // Both tables are keyed by ID and filled with emplace, so the first line for an ID wins. INFO
  // lines from recalibration files come before the input's, and generated FILTER lines before the
  // input's. Both tables are written sorted by ID just before #CHROM.
  std::map<std::string, std::string> infoTable, filterTable;
  std::vector<std::string> provenance;
  for (const auto& m : models) {
    if (m->recalPath.empty()) continue;
    bool complete = false;
    for (const std::string& line : readHeaderLines(m->recalPath, name, complete)) {
      if (line.compare(0, 6, "##INFO") == 0)
        infoTable.emplace(headerLineId(line), line);
      else if (line.compare(0, 21, "##VarqolinCommandLine") == 0)
        provenance.push_back(line);
    }
  }
  // snprintf truncates any header line longer than 511 characters.
  char text[512];
  for (const auto& m : models) {
    if (!m->sensitivity) {
      std::snprintf(text, sizeof text, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n",
                    m->vqslodCutoff.value_or(0.0));
      filterTable.emplace("LOW_VQSLOD", text);
    } else {
      const auto& t = m->tranches;
      // Tranche i covers VQSLOD from its own minVQSLod up to the next tranche's.
      for (size_t i = 0; i + 1 < t.size(); ++i) {
        std::snprintf(text, sizeof text,
                      "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= "
                      "x < %f\">\n",
                      t[i].filterName.c_str(), variantTypeName(t[i].model), t[i].minVQSLod, t[i + 1].minVQSLod);
        filterTable.emplace(t[i].filterName, text);
      }
      if (!t.empty()) {
        std::snprintf(text, sizeof text,
                      "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < "
                      "%f\">\n",
                      t[0].filterName.c_str(), variantTypeName(t[0].model), t[0].minVQSLod);
        filterTable.emplace(t[0].filterName + "+", text);
      }
    }
    // Inserted once per model, but emplace keeps a single PASS line.
    filterTable.emplace("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
  }
  provenance.push_back(provenanceLine(name, commandLine));
  std::string out;
  bool seenCommandLine = false, provenanceWritten = false;
  bool complete = false;
  for (const std::string& line : readHeaderLines(inputPath, name, complete)) {
    const bool hasCommandLine = line.find("CommandLine.") != std::string::npos;
    // Provenance goes right after the input's first run of CommandLine lines or, failing that,
    // just before #CHROM.
    if (!provenanceWritten && !hasCommandLine && seenCommandLine) {
      for (const std::string& p : provenance) out += p;
      provenanceWritten = true;
    }
    seenCommandLine |= hasCommandLine;
    if (line.compare(0, 6, "##INFO") == 0) {
      infoTable.emplace(headerLineId(line), line);
    } else if (line.compare(0, 8, "##FILTER") == 0) {
      filterTable.emplace(headerLineId(line), line);
    } else if (line.compare(0, 6, "#CHROM") == 0) {
      for (const auto& [id, l] : filterTable) out += l;
      for (const auto& [id, l] : infoTable) out += l;
      if (!provenanceWritten)
        for (const std::string& p : provenance) out += p;
      out += line;
    } else {
      out += line;
    }
  }
  // A short write is left to checkOutput to report.
  if (writer->out->write(out.data(), out.size()) != int64_t(out.size())) writer->checkOutput();
}

// Releases caches and models and closes the writer; in help mode none of them was set up.
void ApplyVarCal::finish() {
  if (modeMask & (1u << kModeHelp)) return;
  inputCache.reset();
  models.clear();
  if (writer) writer->close();
  writer.reset();
  ignoreFilters.clear();
}

void ApplyVarCal::report(RunSummary& summary) {
  if (outputPath.empty()) return;
  summary["output file size"].push_back(std::to_string(IOHandle::fileSize(outputPath.c_str())));
}

Algo::Engine* ApplyVarCal::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// The writer clone, cache copy and model copies make every piece of state this engine writes to
// its own.
ApplyVarCal::Engine::Engine(const AlgoContext& ctx, ApplyVarCal* algo)
    : Algo::Engine(ctx, algo), apply_(algo), writer_(algo->writer->clone()) {
  if (algo->inputCache) inputCache_ = std::make_unique<VCFCache>(*algo->inputCache);
  for (const auto& m : algo->models) models_.push_back(m->copy());
}

void ApplyVarCal::Engine::begin() {
  Algo::Engine::begin();
  const std::string& out = apply_->outputPath;
  // A shard's file cannot be standard output: it is named after the process.
  tempPath_ = tempfile(out == "-" ? "stdout" + std::to_string(::getpid()) : out, 0);
  writer_->open(tempPath_.c_str());
  writer_->beginContig(ctx->shard.contig);
  // Both the input and the recalibration caches are restricted to the shard's contig.
  if (inputCache_) inputCache_->setContig(ctx->shard.contig);
  for (auto& m : models_)
    if (m->recalCache) m->recalCache->setContig(ctx->shard.contig);
}

// For each model, the recalibration records of the window are loaded and indexed by start
// position. Several records can share one start, hence the multimap lookup with equal_range.
void ApplyVarCal::Engine::exec(int32_t pos, int32_t end) {
  lo = end;  // no reads are needed
  if (!inputCache_) return;
  const uint32_t s = uint32_t(pos), e = uint32_t(end);
  for (auto& m : models_) {
    m->windowEvents.clear();
    m->positionIndex.clear();
    if (!m->recalCache) continue;
    m->recalCache->load(s, e);
    m->recalCache->get(s, e, m->windowEvents);
    for (size_t i = 0; i < m->windowEvents.size(); ++i) m->positionIndex.emplace(m->windowEvents[i]->pos, int32_t(i));
  }
  events_.clear();
  inputCache_->load(s, e);
  inputCache_->get(s, e, events_);
  for (const VCFCache::Event* ev : events_) {
    if (ev->pos < s || ev->pos >= e) continue;  // handled in the step of its start
    // Records of class 0, and classified records carrying a filter that isFailingFilter reports,
    // are copied unchanged.
    const int cls = classifyAlleles(ev->column(3), ev->column(4), nullptr);
    bool rejected = false;
    if (cls != 0) {
      std::vector<std::string> filters;
      splitAtSeparator(ev->column(6), ";", filters);
      for (const std::string& f : filters) rejected = rejected || isFailingFilter(apply_->ignoreFilters, f);
    }
    if (cls == 0 || rejected) {
      VCFWriter::RecordScope(*writer_, ev->pos, ev->end).printf("%s", rawText(*ev).c_str());
      continue;
    }
    RecordView view(*ev);
    // The indel bit takes precedence when a record has both classes.
    const int mask = (cls & kClassIndel) ? kClassIndel : kClassSnp;
    for (auto& m : models_) {
      if (!(m->varType & mask)) continue;
      const auto range = m->positionIndex.equal_range(ev->pos);
      // The first recalibration record at the same start whose END equals the record's end and
      // which has a VQSLOD is merged; END is then removed from the record's INFO.
      for (auto it = range.first; it != range.second; ++it) {
        std::map<std::string, std::string> info;
        const char* text = m->windowEvents[size_t(it->second)]->column(7);
        if (std::strcmp(text, ".") != 0) parseKeyValueMap(text, ";", "=", info);
        const auto endItem = info.find("END");
        if (endItem == info.end() || !info.count("VQSLOD")) continue;
        if (std::strtol(endItem->second.c_str(), nullptr, 10) != long(ev->end)) continue;
        for (const auto& [key, value] : info) view.info.emplace(key, value);  // the record's own values stay
        view.info.erase("END");
        break;
      }
      // The lookup runs after the merge loop, so a VQSLOD already in the input record is used even
      // when no recalibration record matched.
      const auto lod = view.info.find("VQSLOD");
      if (lod != view.info.end()) view.addFilter(m->decideFilter(std::strtod(lod->second.c_str(), nullptr)));
    }
    VCFWriter::RecordScope(*writer_, ev->pos, ev->end).printf("%s", view.text().c_str());
  }
}

Algo::Result* ApplyVarCal::Engine::done() {
  auto* r = new Result;
  r->tempPath = tempPath_;
  // endContig fills the result before the temp file is closed.
  writer_->endContig(*r);
  writer_->close();
  return r;
}

void ApplyVarCal::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership of the engine's result, so it is freed after its temp file is appended and
  // removed.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  writer->mergeTempFile(r.get(), r->tempPath.c_str());
  removeTempFile(r->tempPath);
}
