// Somalyx: options and run modes, the engine that drives both detectors,
// and the SV stage with the final merge at finish.
#include "algo/onco/Somalyx.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <tuple>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/ReadFilterChain.h"
#include "algo/TNsv/SvCall.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfMerge.h"

namespace {

// Rows with help text first, in the order the usage lists them.
const OptionSpec kOptions[] = {
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"min_base_qual", 1, 0, "Minimal base quality to consider in calling\n(default: 15)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"trim_primer", 1, 0, "Trim primer"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"disable_detector", 1, 0, "Disable variant detector: snv_indel or sv"},
    // The SV detector's settings.
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"sv_data_tmp_output", 1, 0, nullptr},
    {"sv_mate_tmp_output", 1, 0, nullptr},
    {"SVIntrusionThres", 1, 0, nullptr},
    {"MinSVSize", 1, 0, nullptr},
    {"MaxSVSize", 1, 0, nullptr},
    {"MinMutLen", 1, 0, nullptr},
    {"MinReadSupport", 1, 0, nullptr},
    {"InitMinMutLen", 1, 0, nullptr},
    {"InitMinReadSupport", 1, 0, nullptr},
    {"gaptolinit", 1, 0, nullptr},
    {"svtype", 1, 0, nullptr},
    {"MinSVMatchedLen", 1, 0, nullptr},
    {"isize_margin", 1, 0, nullptr},
    {"MinReadPairSupport", 1, 0, nullptr},
    {"max_isize", 1, 0, nullptr},
    {"min_isize", 1, 0, nullptr},
    // The run and its intermediate files.
    {"enable_detector", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_sv_data", 0, 0, nullptr},
    {"merge_sv_mate", 0, 0, nullptr},
    {"sv_solver", 0, 0, nullptr},
    {"pre_output", 1, 0, nullptr},
    {"sv_mask_ext", 1, 0, nullptr},
    {"sv_map_cmd", 1, 0, nullptr},
    {"output_sv_pileup", 0, 0, nullptr},
    {"sv_debug", 0, 0, nullptr},
    {"keep_tmp_output", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    // The snv/indel detector's settings.
    {"min_map_qual", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_normalLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"min_clip_len", 1, 0, nullptr},
    {"min_base_qual_asm", 1, 0, nullptr},
    {"prune_init_err", 1, 0, nullptr},
    {"prune_min_lod", 1, 0, nullptr},
    {"prune_min_seed_lod", 1, 0, nullptr},
    {"prune_max_variants", 1, 0, nullptr},
    {"max_fisher_pv_active", 1, 0, nullptr},
    {"keep_overlap", 1, 0, nullptr},
    {"ann_entropy", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Options Somalyx reads itself; every other one is the snv/indel detector's.
bool isSomalyxOption(const std::string& key) {
  static const char* const own[] = {
      "max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len", "init_min_read_support",
      "min_maq_sv", "sv_data_tmp_output", "sv_mate_tmp_output", "SVIntrusionThres", "MinSVSize",
      "MaxSVSize", "MinMutLen", "MinReadSupport", "InitMinMutLen", "InitMinReadSupport", "gaptolinit",
      "svtype", "MinSVMatchedLen", "isize_margin", "MinReadPairSupport", "output_sv_pileup",
      "max_isize", "min_isize", "enable_detector", "disable_detector", "sv_mask_ext",
      "sv_map_cmd", "sv_debug", "keep_tmp_output", "given", "merge", "merge_sv_data", "merge_sv_mate",
      "sv_solver", "pre_output", "trim_primer", "min_clip_len", "keep_overlap", "ann_entropy",
      "min_base_qual_asm", "prune_init_err", "prune_min_lod", "prune_min_seed_lod", "prune_max_variants",
      "max_fisher_pv_active"};
  return std::any_of(std::begin(own), std::end(own), [&](const char* o) { return key == o; });
}

std::vector<std::string> split(const std::string& text, const char* sep) {
  std::vector<std::string> out;
  splitAtSeparator(text, sep, out);
  return out;
}

// Calls fn on every line of a text file, BGZF or plain, without its
// newline.  Lines of any length are read whole.
template <class F>
void forEachLine(const std::string& algo, const std::string& path, F fn) {
  std::unique_ptr<IOHandle> in(IOHandle::openCompressed(path.c_str(), "r"));
  if (!in)
    throw RuntimeError(
        ERROR_MESSAGE("%s: cannot open file %s: %s", algo.c_str(), path.c_str(), std::strerror(errno)));
  std::string line;
  char buffer[65536];
  for (;;) {
    const int64_t n = in->read_until(buffer, sizeof buffer, '\n');
    if (n < 0)
      throw RuntimeError(ERROR_MESSAGE("%s: failed to read file %s: %s", algo.c_str(), path.c_str(), in->errorText()));
    if (n == 0) break;
    line.append(buffer, size_t(n));
    if (line.back() != '\n') continue;
    line.pop_back();
    fn(line);
    line.clear();
  }
  if (!line.empty()) fn(line);
  in->close();
}

// An integer option in the C number bases (decimal, 0x hexadecimal, a
// leading 0 octal); text after the number is ignored.
int32_t parseIntOption(const std::string& text, const std::string& option, const std::string& algo, int32_t min,
                       int32_t max) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (end == text.c_str())
    throw RuntimeError(ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), option.c_str(), text.c_str()));
  if (errno == ERANGE || value < min || value > max) {
    std::string reason;
    if (max == INT32_MAX && min != INT32_MIN) reason = "not an integer >= " + std::to_string(min);
    else if (min == INT32_MIN && max != INT32_MAX) reason = "not an integer <= " + std::to_string(max);
    else reason = "out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]";
    throw RuntimeError(ERROR_MESSAGE("%s: %s val %s is %s\n", algo.c_str(), option.c_str(), text.c_str(),
                                     reason.c_str()));
  }
  return int32_t(value);
}

// A real option: the leading number of the text, within [min, max].
double parseDoubleOption(const std::string& text, const std::string& option, const std::string& algo, double min,
                         double max) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str())
    throw RuntimeError(ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), option.c_str(), text.c_str()));
  if (errno == ERANGE || !(value >= min && value <= max))
    throw RuntimeError(ERROR_MESSAGE("%s: %s val %s is %s\n", algo.c_str(), option.c_str(), text.c_str(),
                                     describeDoubleRange(min, max).c_str()));
  return value;
}

// The SV kinds to call: DEL, INV, DUP, FUS or ALL, any letter case, a
// leading '-' taking a kind out of ALL.  A name the call does not know (an
// empty one too) would silently select nothing, so it is refused here.
std::string svTypeList(const std::string& text, const std::string& algo) {
  for (size_t at = 0, comma; at <= text.size(); at = comma + 1) {
    comma = std::min(text.find(',', at), text.size());
    const std::string piece = text.substr(at, comma - at);
    const char* kind = piece.c_str() + (piece.rfind('-', 0) == 0 ? 1 : 0);
    static const char* const known[] = {"DEL", "INV", "DUP", "FUS", "ALL"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return strcasecmp(kind, k) == 0; }))
      throw InvalidArgument(
          ERROR_MESSAGE("%s: unknown SV type '%s' in svtype %s", algo.c_str(), piece.c_str(), text.c_str()));
  }
  return text;
}

// The value of INFO key `key` in a record line's INFO text, or null.
const char* infoValue(const std::string& info, const char* key, std::string& value) {
  const size_t n = std::strlen(key);
  for (size_t at = 0; at <= info.size();) {
    size_t end = info.find(';', at);
    if (end == std::string::npos) end = info.size();
    if (end - at > n && info.compare(at, n, key) == 0 && info[at + n] == '=') {
      value = info.substr(at + n + 1, end - at - n - 1);
      return value.c_str();
    }
    at = end + 1;
  }
  return nullptr;
}

}  // namespace

void removeWithIndex(const std::string& path) {
  if (path.empty()) return;
  static const std::pair<const char*, const char*> companions[] = {
      {".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"}, {".vcf", ".idx"}, {".gvcf", ".idx"}, {".gz", ".tbi"}};
  std::vector<std::string> names = {path};
  for (const auto& [suffix, companion] : companions) {
    const size_t n = std::strlen(suffix);
    if (path.size() >= n && path.compare(path.size() - n, n, suffix) == 0) names.push_back(path + companion);
  }
  // An index without its file is left alone.
  for (const std::string& name : names)
    if (removeTempFile(name) != 0) break;
}

SvMaskInterval svMaskInterval(const std::string& line, int32_t contig, int32_t ext) {
  const std::vector<std::string> f = split(line, "\t");
  SvMaskInterval m;
  m.contig = contig;
  if (f.size() < 8) return m;
  const int64_t pos = std::atoll(f[1].c_str()) - 1;
  const std::string& info = f[7];
  std::string v;
  const char* end = infoValue(info, "END", v);
  int64_t start = pos, stop = end ? std::atoll(end) : pos + int64_t(f[3].size());
  // Only an imprecise call's confidence interval widens it: the outer
  // bounds, never below the contig's start.
  if (info.find("IMPRECISE") != std::string::npos) {
    const size_t ci = info.find("CIPOS=");
    if (ci != std::string::npos) start = std::max<int64_t>(0, start + std::atoll(info.c_str() + ci + 6));
    const size_t ce = info.find("CIEND=");
    const size_t comma = ce == std::string::npos ? ce : info.find(',', ce);
    if (comma != std::string::npos) stop = std::max<int64_t>(0, stop + std::atoll(info.c_str() + comma + 1));
  }
  m.start = start - ext > 0 ? start - ext : 0;
  m.end = stop + ext;
  return m;
}

bool svMaskOverlaps(const SvMaskInterval& m, int32_t contig, int64_t pos, int64_t end) {
  return m.contig >= 0 && m.contig == contig && pos < m.end && m.start < end;
}

void SvRecordJoin::sv(const std::string& line, int32_t contig) {
  const std::vector<std::string> f = split(line, "\t");
  if (f.size() < 8 || (f[6] != "." && f[6] != "PASS")) return;
  svs_.push_back({contig, std::atoll(f[1].c_str()), line, svMaskInterval(line, contig, ext_)});
}

void SvRecordJoin::start() {
  started_ = true;
  std::stable_sort(svs_.begin(), svs_.end(),
                   [](const Sv& a, const Sv& b) { return std::tie(a.contig, a.pos) < std::tie(b.contig, b.pos); });
  if (!svs_.empty()) nextMask_ = svs_.front().mask;
}

void SvRecordJoin::writeSv() {
  put_(svs_[next_].text);
  // After the last call both intervals stay as they were.
  if (next_ + 1 < svs_.size()) {
    lastMask_ = svs_[next_].mask;
    nextMask_ = svs_[next_ + 1].mask;
  }
  ++next_;
}

void SvRecordJoin::small(const std::string& line, int32_t contig) {
  if (!started_) start();
  const std::vector<std::string> f = split(line, "\t");
  const int64_t pos = f.size() > 1 ? std::atoll(f[1].c_str()) : 0;
  // An SV call comes first at a shared position.
  while (next_ < svs_.size() && std::tie(svs_[next_].contig, svs_[next_].pos) <= std::tie(contig, pos)) writeSv();
  if (ext_ > 0 && f.size() > 3) {
    // The record's span: to INFO END when it has one, else over REF.
    std::string v;
    const char* endText = f.size() > 7 ? infoValue(f[7], "END", v) : nullptr;
    const int64_t end = endText ? std::atoll(endText) : pos - 1 + int64_t(f[3].size());
    if (svMaskOverlaps(lastMask_, contig, pos - 1, end) || svMaskOverlaps(nextMask_, contig, pos - 1, end)) return;
  }
  put_(line);
}

void SvRecordJoin::finish() {
  if (!started_) start();
  while (next_ < svs_.size()) writeSv();
}

Somalyx::Result::~Result() {
  delete small;
  delete sv;
}

Somalyx::Somalyx(const AlgoContext& ctx, int32_t argc, char** argv) : ZOzavorazira(ctx, argc, argv, OwnSetUp{}) {
  OptionParser parser;
  parser.addTable(kOptions);
  // Syn mode and its 56 class thresholds are hidden options.
  static const std::vector<std::string> synOptionNames = novo::SynThresholds::optionNames();
  parser.add({"syn_mode", 0, 0, nullptr});
  for (const std::string& option : synOptionNames) parser.add({option.c_str(), 1, 0, nullptr});
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;
  segmentCommandLine = algoCommandLine(ctx, argc, argv);
  addCommandLine(argc, argv);
  const char* algo = name.c_str();

  // A later value of an option replaces the earlier one, except the
  // detector switches, which act in command-line order.
  std::map<std::string, std::string> given;
  bool maskGiven = false;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'd') index = int(std::find_if(std::begin(kOptions), std::end(kOptions),
                                           [](const OptionSpec& o) { return o.name && !std::strcmp(o.name, "dbsnp"); }) -
                              std::begin(kOptions));
    else if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option ", algo));
    const std::string key = parser.specs()[index].name;
    const std::string value = optarg ? optarg : "";
    if (key == "disable_detector" || key == "enable_detector") {
      const bool off = key == "disable_detector";
      for (const std::string& piece : split(value, ",")) {
        if (strcasecmp(piece.c_str(), "snv_indel") == 0) snvIndelDisabled = off;
        else if (strcasecmp(piece.c_str(), "sv") == 0) svDisabled = off;
        else throw InvalidArgument(ERROR_MESSAGE("%s: Unknown detector %s\n", algo, piece.c_str()));
      }
      continue;
    }
    if (key == "sv_mask_ext") maskGiven = true;
    if (key == "merge") mergeMode = 1;
    if (key == "merge_sv_data") mergeMode = 2;
    if (key == "merge_sv_mate") mergeMode = 3;
    // Every file of a repeated --cosmic or --pon is consulted.
    if (key == "cosmic") cosmicPaths.push_back(value);
    if (key == "pon") ponPaths.push_back(value);
    given[key] = value;
  }
  svSolver = given.count("sv_solver") != 0;
  if (svDisabled && snvIndelDisabled)
    throw InvalidArgument(ERROR_MESSAGE("%s: sv and snv_indel detectors cannot be both disabled\n", algo));
  if (svDisabled && svSolver)
    throw InvalidArgument(ERROR_MESSAGE("%s: Cannot run --sv_solver when --disable_sv is on\n", algo));
  if (given.count("given")) {
    // Given alleles are small variants only: the SV detector is off, so the
    // snv/indel detector must run for the run to call anything.
    if (snvIndelDisabled || svSolver)
      throw InvalidArgument(ERROR_MESSAGE("%s: sv and snv_indel detectors cannot be both disabled\n", algo));
    svDisabled = true;
  }

  std::map<std::string, std::string> detectorOptions;
  // Somalyx's own defaults of the shared engine and its filters.
  detectorOptions["min_base_qual"] = "15";
  detectorOptions["pcr_indel_model"] = "conservative";
  detectorOptions["min_tumor_allele_frac"] = "0.03";
  detectorOptions["filter_str_contraction"] = "0";
  detectorOptions["kmer_sizes"] = "10,25";
  synMode = novo::synLevel(given.count("syn_mode") != 0, std::getenv("syndbgmode"), name);
  svParam.syn_mode = synMode != 0;
  if (synMode != 0) {
    // Syn-mode defaults; an explicit option still wins below.
    detectorOptions["pcr_indel_model"] = "none";
    detectorOptions["no_mapq_cap"] = "1";
    detectorOptions["ignore_normal_lod_loc"] = "1";
    detectorOptions["min_map_qual"] = "6";
    detectorOptions["assemble_mode"] = "4";
    detectorOptions["max_error_per_read"] = "3.0";
    synThresholds.applyOptions(given, name);
  }
  const std::set<std::string> synOptions(synOptionNames.begin(), synOptionNames.end());
  auto integer = [this](const std::string& k, const std::string& v) { return integerOption(k.c_str(), v.c_str()); };
  for (const auto& [key, v] : given) {
    if (key == "syn_mode" || synOptions.count(key)) continue;
    if (!isSomalyxOption(key)) {
      detectorOptions[key] = v;
      if (key == "min_map_qual") {
        // The SV floor given this way is as much the user's as min_maq_sv:
        // the SV core's item loader takes it instead of its own default.
        svParam.min_maq_sv = integer(key, v);
        svParam.min_maq_sv_set = 1;
      }
      if (key == "read_flag_mask") svParam.read_flag_mask = v;
      continue;
    }
    auto count = [&](int32_t min) { return parseIntOption(v, key, name, min, INT32_MAX); };
    if (key == "max_locus_gap") svParam.max_locus_gap = count(0);
    else if (key == "min_read_support") svParam.min_read_support = count(0);
    else if (key == "max_seq_padding") svParam.max_seq_padding = count(0);
    else if (key == "min_mut_len") svParam.min_mut_len = count(0);
    else if (key == "init_min_read_support") svParam.init_min_read_support = count(0);
    else if (key == "max_isize") svParam.max_isize = count(0);
    // The SV call's own limits: the evidence of a run is called with them.
    else if (key == "MinMutLen") svParam.MinMutLen = count(0);
    else if (key == "MinReadSupport") svParam.MinReadSupport = count(0);
    else if (key == "InitMinMutLen") svParam.InitMinMutLen = count(0);
    else if (key == "InitMinReadSupport") svParam.InitMinReadSupport = count(0);
    else if (key == "gaptolinit") svParam.gaptolinit = count(0);
    else if (key == "MinSVMatchedLen") svParam.MinSVMatchedLen = count(0);
    else if (key == "isize_margin") svParam.isize_margin = count(0);
    else if (key == "MinReadPairSupport") svParam.MinReadPairSupport = count(0);
    else if (key == "svtype") svParam.sv_type = svTypeList(v, name);
    else if (key == "output_sv_pileup") svPileup = true;
    // A negative floor is the default: negative values stay accepted.
    else if (key == "min_isize") svParam.min_isize = count(INT32_MIN);
    else if (key == "SVIntrusionThres") {
      svParam.SVIntrusionThres = count(0);
      svParam.SVIntrusionThres_set = 1;
    } else if (key == "MinSVSize") {
      svParam.MinSVSize = count(0);
      svParam.MinSVSize_set = 1;
    } else if (key == "MaxSVSize") {
      svParam.MaxSVSize = count(0);
      svParam.MaxSVSize_set = 1;
    } else if (key == "sv_mask_ext") {
      svMaskExt = count(0);
    } else if (key == "sv_map_cmd") svMapCommand = v;
    else if (key == "keep_tmp_output") keepTmpOutput = true;
    else if (key == "sv_debug") svDebug = true;
    else if (key == "min_clip_len") min_clip_len = parseIntOption(v, key, name, 0, 255);
    else if (key == "min_base_qual_asm") min_base_qual_asm = parseIntOption(v, key, name, 0, 255);
    else if (key == "prune_init_err") prune_init_err = parseDoubleOption(v, key, name, 0, 1);
    else if (key == "prune_min_lod") prune_min_lod = parseDoubleOption(v, key, name, -20, 200);
    else if (key == "prune_min_seed_lod") prune_min_seed_lod = parseDoubleOption(v, key, name, -20, 200);
    else if (key == "prune_max_variants") prune_max_variants = count(0);
    else if (key == "max_fisher_pv_active") max_fisher_pv_active = parseDoubleOption(v, key, name, 0, 1);
    else if (key == "keep_overlap") keep_overlap = count(0);
    else if (key == "ann_entropy") ann_entropy = true;
    else if (key == "sv_data_tmp_output" || key == "sv_mate_tmp_output") {
      if (v.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: --%s needs a file name", algo, key.c_str()));
    }
  }
  // min_maq_sv, read last, sets the SV detector's floor alone.
  if (given.count("min_maq_sv")) {
    svParam.min_maq_sv = parseIntOption(given["min_maq_sv"], "min_maq_sv", name, 0, 255);
    svParam.min_maq_sv_set = 1;
  }
  if (!maskGiven && synMode != 4) svMaskExt = 0;
  // Trimmed primers leave low-quality read ends that must be clipped too.
  if (given.count("trim_primer")) detectorOptions["clip_by_minbq"] = "1";
  bool unused = false;
  applyOptions(detectorOptions, unused);
  // The assembly's own base-quality floor, and the graph pruning by log odds
  // at prune factor 0, with its settings.
  param.assembleMinBaseQual = min_base_qual_asm;
  param.lodPruningAtFactorZero = true;
  param.prune_init_err = prune_init_err;
  param.prune_min_lod = prune_min_lod;
  param.prune_min_seed_lod = prune_min_seed_lod;
  param.prune_max_variants = prune_max_variants;
  if (param.assemble_mode & 8) {
    // Only the read-threading assembler prunes by log odds: a user who asked
    // for it would otherwise never learn that the multi-k-mer assembler
    // chosen by bit 8 took the plain prune factor instead.
    std::string unused;
    if (given.count("prune_factor") && param.prune_factor == 0) unused = "prune_factor 0";
    for (const char* key : {"prune_init_err", "prune_min_lod", "prune_min_seed_lod", "prune_max_variants"})
      if (given.count(key)) unused += (unused.empty() ? "" : ", ") + std::string(key);
    if (!unused.empty())
      std::fprintf(stderr,
                   "Warning: %s: %s: no log-odds pruning with assemble_mode %d (the multi-k-mer assembler)\n",
                   name.c_str(), unused.c_str(), param.assemble_mode);
  }
  tn.max_fisher_pv_active = max_fisher_pv_active;
  // Without its own value the allele-fraction filter takes the candidate
  // floor as stored, in single precision (0.03 becomes 0.029999999329...).
  if (!given.count("filter_t_alt_frac")) tn.filter_t_alt_frac = double(tn.min_tumor_allele_frac);

  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", algo));
  if (optind + 1 < argc && mergeMode == 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", algo));
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  outputFile = outputPath;
  if (mergeMode != 0) {
    if (ctx.reads || ctx.reference)
      throw InvalidArgument(ERROR_MESSAGE("%s: --merge must not have input reference or bam files", algo));
    partialFiles.assign(argv + optind + 1, argv + argc);
    if (partialFiles.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: no partial files for merge", algo));
    // Small calls are appended in the order given (a part that starts
    // before the end of the one before is refused, nothing written); SV
    // evidence is merged by position.
    if (mergeMode == 1) mergeJob = [this] {
      checkPartOrder();
      mergePartialFiles(partialFiles);
    };
    else mergeJob = [this] { mergeSvEvidence(); };
    modeMask |= 1u << kModeNonTraversal;
    return;
  }
  auto option = [&](const char* key) { return given.count(key) ? given[key] : std::string(); };
  sharded = ctx.mode == kModeSharded;
  if (sharded && svSolver) throw InvalidArgument(ERROR_MESSAGE("%s: --sv_solver and sharded mode are exclusive", algo));
  if (sharded && given.count("pre_output"))
    throw InvalidArgument(ERROR_MESSAGE("%s: sharded mode doesn't need --pre_output\n", algo));
  if (sharded && !svDisabled && (option("sv_data_tmp_output").empty() || option("sv_mate_tmp_output").empty()))
    throw InvalidArgument(
        ERROR_MESSAGE("%s: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n", algo));
  if (svSolver && (option("pre_output").empty() || option("sv_data_tmp_output").empty() ||
                   option("sv_mate_tmp_output").empty()))
    throw InvalidArgument(ERROR_MESSAGE(
        "%s: --sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output", algo));
  checkSamples();
  // The detector's own annotations beside those of ZOzavorazira's caller.
  for (const char* key : {"FS", "SOR"}) addInfoAnnotation(key);
  for (const char* key :
       {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
    addFormatAnnotation(key);
  if (given.count("trim_primer")) {
    // The snv/indel detector reads primer-trimmed reads; the SV evidence
    // keeps the reads as aligned.
    primerTrimmer = std::make_unique<ReadFilterChain>(name.c_str(), &ctx, 0);
    const std::string text = "amplicon_table=" + given["trim_primer"];
    if (!primerTrimmer->add("TrimPrimerReadTransform", text.c_str()))
      throw RuntimeError(name + ": failed to instantiate the \"TrimPrimerReadTransform\" read filter\n");
  }
  if (given.count("given")) {
    givenPath = given["given"];
    openGivenVcf(givenPath);
  }

  // Files named by an option are the user's: never removed.
  namedByOption = {option("pre_output"), option("sv_data_tmp_output"), option("sv_mate_tmp_output")};
  if (svSolver) preOutput = option("pre_output");
  else if ((svDisabled && givenPath.empty()) || sharded) preOutput = outputPath;  // the small calls are the output
  else preOutputIsTemp = true;  // named at init, once the job directory exists
  outputFile = preOutput;
  if (!svDisabled) {
    const std::string strings[5] = {normal_sample, tumor_sample, outputPath + "_sv.data", option("sv_data_tmp_output"),
                                    option("sv_mate_tmp_output")};
    svDetector = std::make_unique<TNsv>(ctx, name, svParam, strings);
  }
}

void Somalyx::checkPartOrder() {
  // The writer appends parts as they are and sees only a contig that comes
  // back; a part that starts before the end of the one before it on the
  // same contig would be joined out of order.
  VCFHeader header;
  readVcfHeaderFile(partialFiles[0].c_str(), header);
  const auto groups = header.getContigs();
  std::map<std::string, int32_t> rank;
  if (!groups.empty())
    for (const Contig& c : groups.begin()->second) rank.emplace(c.name, int32_t(rank.size()));
  std::pair<int32_t, int64_t> last = {-1, 0};
  for (const std::string& part : partialFiles) {
    bool first = true;
    forEachLine(name, part, [&](const std::string& line) {
      if (line.empty() || line[0] == '#') return;
      const size_t tab = line.find('\t');
      const auto contig = rank.find(line.substr(0, tab));
      const std::pair<int32_t, int64_t> at = {contig == rank.end() ? -1 : contig->second,
                                              std::strtoll(line.c_str() + tab + 1, nullptr, 10)};
      if (first && at < last)
        throw RuntimeError(ERROR_MESSAGE("%s: File %s starts before the end of the file before it: files are not in "
                                         "genome order\n",
                                         name.c_str(), part.c_str()));
      first = false;
      last = at;
    });
  }
}

void Somalyx::mergeSvEvidence() {
  const std::string& first = partialFiles[0];
  std::unique_ptr<IOHandle> in(IOHandle::openCompressed(first.c_str(), "r"));
  if (!in) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", first.c_str(), std::strerror(errno)));
  VCFHeader header;
  header.read(*in);
  if (in->errorCode()) throw RuntimeError(ERROR_MESSAGE("Failed to read file %s: %s", first.c_str(), in->errorText()));
  in->close();
  const auto groups = header.getContigs();
  std::fprintf(stderr, "hdr contig set size %d\n", int(groups.size()));
  // Without contig lines the records have no order to be merged in.
  if (groups.empty())
    throw InvalidArgument(
        ERROR_MESSAGE("%s: %s has no contig lines to order the merge by", name.c_str(), first.c_str()));
  mergeVcfFiles(name, groups.begin()->second, partialFiles, outputPath.c_str(), &header, 0, nullptr);
}

Somalyx::~Somalyx() = default;

void Somalyx::init() {
  if (svSolver) {
    // Only the SV stage runs: no small calls are made, no evidence collected.
    Algo::init();
    return;
  }
  if (preOutputIsTemp) {
    preOutput = tempfile(ctx->tempDir, outputPath + "_pre.vcf.gz", 7);
    outputFile = preOutput;
  }
  // A deletion longer than the trimming padding is kept whole in the region
  // holding its start: cut at the padding's end, its haplotype was dropped
  // there, and the next region does not own its start, so a deletion under
  // the SV size limit was called by neither detector.
  param.trimOverIndels = true;
  param.trimWidenByDeletions = true;
  ZOzavorazira::init();
  if (svDetector) svDetector->init();
}

void Somalyx::addHeaderLines() {
  ZOzavorazira::addHeaderLines();
  header.removeFormat("DP");  // no record of this detector carries it
  const char* formats[][3] = {
      {"AFDP", "Integer", "Read depth to calculate AF"},
      {"DPHC", "Integer", "Read depth of high confidence alt and ref"},
      {"ALTHC", "Integer", "Depth of high confidence alt"},
      {"AFLOWMQ", "Float", "Allele fraction of the event in the tumor with low mapq reads"},
      {"AFDPLOWMQ", "Integer", "Read depth to calculate AF with low mapq reads"},
      {"DPHCLOWMQ", "Integer", "Read depth of high confidence alt and ref with low mapq reads"},
      {"ALTHCLOWMQ", "Integer", "Depth of high confidence alt with low mapq reads"},
  };
  auto quoted = [](const char* text) { return std::string("\"") + text + "\""; };
  for (const auto& f : formats) header.addFormat(f[0], "1", f[1], quoted(f[2]).c_str());
  std::vector<novo::InfoLine> infos = {{"NLODF", "Normal LOD score at tumor frac"},
                                       {"PV", "Fisher's exact test p-value"},
                                       {"PV2", "Fisher's exact test p-value for high-confidence reads"}};
  for (const novo::InfoLine& line : novo::lowMqInfoLines(synMode)) infos.push_back(line);
  for (const novo::InfoLine& line : infos) header.addInfo(line.id, "1", "Float", quoted(line.description).c_str());
  if (ann_entropy) header.addFormat("HENTROPY", "1", "Float", quoted("Haplotype entropy in active region").c_str());
}

void Somalyx::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (!r) return;
  Algo::Result* small = r->small;
  Algo::Result* sv = r->sv;
  r->small = r->sv = nullptr;
  ZOzavorazira::merge(shard, small);
  if (svDetector) svDetector->merge(shard, sv);
  else delete sv;
}

void Somalyx::finish() {
  if (svSolver) {
    if (modeMask & (1u << kModeHelp)) return;
  } else {
    ZOzavorazira::finish();
    if (!givenPath.empty() && !sharded) {
      try {
        writeFinalOutput(false);
      } catch (...) {
        removeWithIndex(outputPath);
        removeIntermediates();
        throw;
      }
      removeIntermediates();
    }
    if (!svDetector) return;
    svDetector->finish();
    // A shard leaves its evidence for the joins and the solver run.
    if (sharded) return;
  }
  try {
    SvCallInputs in;
    in.name = name;
    in.pool = ctx->pool;
    in.dataPath = svDetector->dataOutputPath;
    in.matePath = svDetector->mateOutputPath;
    svCallsPath = tempfile(ctx->tempDir, outputPath + "_sv.vcf.gz", 7);
    in.outputPath = svCallsPath;
    // The aligner's reads and answers are named after this base.
    realignBase = tempfile(ctx->tempDir, svCallsPath + "_map_tmp", 0);
    in.tempBase = realignBase;
    if (svPileup) in.coveragePrefixes = {"sv_normal_pileup", "sv_tumor_pileup"};
    in.param = svDetector->param;
    in.normalSample = normal_sample;
    in.tumourSample = tumor_sample;
    std::map<std::string, int32_t> names;
    ctx->reference->getContigs(in.contigs, names);
    in.reference = ctx->reference;
    in.tempDir = ctx->tempDir;
    in.reads = ctx->reads;
    in.tumourSampleIndex = svDetector->tumourSampleId;
    in.dropMask = svDetector->param.drop_mask;
    in.minPairMapq = svDetector->param.min_maq_sv;
    in.alignerCommand = svMapCommand;
    in.debug = svDebug;
    in.referencePath = ctx->reference->path;
    CallSomaticSVs(in);
    writeFinalOutput(true);
  } catch (...) {
    // A failed SV stage leaves no final output and no intermediate file
    // that was not asked for.
    removeWithIndex(outputPath);
    removeIntermediates();
    throw;
  }
  removeIntermediates();
}

void Somalyx::writeFinalOutput(bool withSv) {
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> names;
  ctx->reference->getContigs(contigs, names);
  VCFHeader header;
  readVcfHeaderFile(preOutput.c_str(), header);
  if (withSv) {
    VCFHeader svHeader;
    readVcfHeaderFile(svCallsPath.c_str(), svHeader);
    // Both writers put the tumour column first: the records join as they are.
    if (svHeader.samples != header.samples)
      throw RuntimeError(ERROR_MESSAGE("%s: the samples of %s differ from the small-variant calls'", name.c_str(),
                                       svCallsPath.c_str()));
    svHeader.samples.clear();
    std::vector<int> sampleMap;
    if (!header.merge(svHeader, sampleMap))
      throw RuntimeError(ERROR_MESSAGE("%s: the SV calls in %s name a contig the reference lacks", name.c_str(),
                                       svCallsPath.c_str()));
  }
  // With given alleles the engine also calls what it assembled nearby:
  // only the given CHROM, POS, REF and ALT stay.
  std::set<std::string> alleles;
  if (!givenPath.empty())
    forEachLine(name, givenPath, [&](const std::string& line) {
      if (line.empty() || line[0] == '#') return;
      const std::vector<std::string> f = split(line, "\t");
      if (f.size() < 5) return;
      for (const std::string& alt : split(f[4], ",")) alleles.insert(f[0] + "\t" + f[1] + "\t" + f[3] + "\t" + alt);
    });
  auto dropped = [&](const std::string& line) {
    const std::vector<std::string> f = split(line, "\t");
    if (f.size() < 5) return false;
    return !givenPath.empty() && !alleles.count(f[0] + "\t" + f[1] + "\t" + f[3] + "\t" + f[4]);
  };

  // The contig rank of a record line; a contig the reference lacks is refused.
  auto contigOf = [&](const std::string& line, const std::string& file) {
    const size_t tab = line.find('\t');
    const auto contig = names.find(line.substr(0, tab));
    if (tab == std::string::npos || contig == names.end())
      throw RuntimeError(ERROR_MESSAGE("%s: File %s has a record on contig %s, which the reference lacks",
                                       name.c_str(), file.c_str(), line.substr(0, tab).c_str()));
    return contig->second;
  };
  std::vector<std::pair<int32_t, std::string>> svLines;
  if (withSv)
    forEachLine(name, svCallsPath, [&](const std::string& line) {
      if (!line.empty() && line[0] != '#') svLines.emplace_back(contigOf(line, svCallsPath), line);
    });

  // The joined text goes to a listed temporary, then compressed and indexed
  // under the output name (which refuses records out of order): a failure
  // leaves nothing there.
  const bool compressed = GenomeIndex::hasGzExtension(outputPath.c_str());
  const std::string joined = tempfile(ctx->tempDir, outputPath + "_joined.vcf", 4);
  try {
    {
      std::unique_ptr<IOHandle> out(IOHandle::open(joined.c_str(), "w"));
      if (!out || !header.write(*out))
        throw RuntimeError(
            ERROR_MESSAGE("%s: Failed to write to file %s: %s", name.c_str(), joined.c_str(), std::strerror(errno)));
      auto put = [&](const std::string& line) {
        if (out->write(line.data(), line.size()) != int64_t(line.size()) || out->write("\n", 1) != 1)
          throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s", name.c_str(), joined.c_str(),
                                           out->errorText()));
      };
      SvRecordJoin join(withSv ? svMaskExt : 0, put);
      for (const auto& [contig, line] : svLines) join.sv(line, contig);
      forEachLine(name, preOutput, [&](const std::string& line) {
        if (line.empty() || line[0] == '#') return;
        const int32_t contig = contigOf(line, preOutput);
        if (!dropped(line)) join.small(line, contig);
      });
      join.finish();
      if (out->close() != 0)
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s", name.c_str(), joined.c_str()));
    }
    if (compressed) {
      compressAndIndexVcf(name.c_str(), ctx->pool, joined.c_str(), outputPath.c_str());
      removeTempFile(joined);
    } else if (commitTempFile(joined, outputPath) != 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: cannot write %s: %s", name.c_str(), outputPath.c_str(),
                                       std::strerror(errno)));
    }
  } catch (...) {
    removeTempFile(joined);
    throw;
  }
}

void Somalyx::removeIntermediates() {
  // Only its name was used: the aligner's files carry suffixes of their own.
  if (!realignBase.empty()) removeTempFile(realignBase);
  if (keepTmpOutput) return;
  std::vector<std::string> paths = {svCallsPath};
  if (preOutput != outputPath) paths.push_back(preOutput);
  if (svDetector) {
    paths.push_back(svDetector->dataOutputPath);
    paths.push_back(svDetector->mateOutputPath);
  }
  for (const std::string& p : paths)
    if (std::find(namedByOption.begin(), namedByOption.end(), p) == namedByOption.end()) removeWithIndex(p);
}

namespace {
// The SV-solver run walks nothing of its own: its stage fetches the few
// reads it looks at itself.  Wanting no read of the walk, it lets the
// walker's cache skip each record before decoding it (decoding every read
// was four fifths of the stage's CPU and held most of its memory).
class IdleEngine : public Algo::Engine {
 public:
  using Algo::Engine::Engine;
  void exec(int32_t, int32_t end) override { lo = end; }
  Algo::Result* done() override { return nullptr; }
  bool wantedLoci(int32_t, int32_t, std::vector<int32_t>&) override { return true; }
  ReadParts readParts() const override { return ReadParts::kAlignment; }
};
}  // namespace

Algo::Engine* Somalyx::createEngine(const AlgoContext& walker) {
  if (svSolver) return new IdleEngine(walker, this);
  return new Engine(walker, this);
}

Somalyx::Engine::Engine(const AlgoContext& ctx, Somalyx* algo)
    : ZOzavorazira::Engine(ctx, algo), somalyx_(algo), detectorHmm_(pairHmm) {
  // Without the engine's model the assembly task does not score a region
  // with the engine's read rule: this detector keeps normal reads of any
  // mapping quality and clips down to its own length, so its scoreRegion
  // scores every region (in the task, set up by taskQueued).
  pairHmm = nullptr;
  if (algo->svDetector) sv_ = std::make_unique<TNsv::Engine>(ctx, algo->svDetector.get());
  if (algo->primerTrimmer) primerTrimmer_.reset(algo->primerTrimmer->clone(ctx));
}

void Somalyx::Engine::editPieceReads(ReadList& reads) {
  ZOzavorazira::Engine::editPieceReads(reads);
  if (primerTrimmer_) primerTrimmer_->apply(reads);
}

void Somalyx::Engine::taskQueued(AssemblyTask& task) {
  // The reads are scored on the pool right after assembly, so that this
  // thread finds the region's likelihoods ready when it calls it: the last
  // shards of a run are walked while most workers have nothing else to do,
  // and this scoring was most of their walkers' work.  The scores are the
  // same wherever they are computed.  A read's bases are decoded on first
  // use into the read itself: they are decoded here, on the walker's
  // thread, so that the task never decodes a read that the walker may reach
  // at the same time for a later region.
  for (Read* r : task.reads) r->getBases();
  task.scoreReads = [this](AssemblyTask& t) {
    if (referenceHaplotypeIndex(t.haplotypes) >= 0)
      scoreRegion(t.trimmedActive, t.trimmedExtended, t.haplotypes, t.reads, t.scores);
  };
}

void Somalyx::Engine::editPrescanReads(ReadList& reads) {
  if (primerTrimmer_) primerTrimmer_->apply(reads);
}

Somalyx::Engine::~Engine() = default;

void Somalyx::Engine::begin() {
  ZOzavorazira::Engine::begin();
  smallLo_ = lo;
  if (!sv_) return;
  // The walker keeps the union of both detectors' read windows.
  sv_->begin();
  lo = std::min(lo, sv_->lo);
  hi = std::max(hi, sv_->hi);
}

void Somalyx::Engine::exec(int32_t pos, int32_t end) {
  // The snv/indel engine sees only its own window mark, never the union.
  lo = smallLo_;
  if (somalyx_->snvIndelDisabled) lo = end;
  else ZOzavorazira::Engine::exec(pos, end);
  smallLo_ = lo;
  // No piece still to be called holds a read that ends before the mark.
  if (primerTrimmer_) primerTrimmer_->advance(uint32_t(std::max(smallLo_, 0)));
  if (!sv_) return;
  sv_->exec(pos, end);
  lo = std::min(lo, sv_->lo);
}

Algo::Result* Somalyx::Engine::done() {
  auto* r = new Result;
  r->small = ZOzavorazira::Engine::done();
  if (sv_) r->sv = sv_->done();
  return r;
}

static TemplateAlgoBuilder<Somalyx> somalyxBuilder("Somalyx");
