#include "algo/onco/TNFilterAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>

#include "algo/OptionParser.h"
#include "algo/onco/TextOutput.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/IntervalList.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const OptionSpec kTNfilterOptions[] = {
    {"enable_filter", 1, 0, nullptr},
    {"disable_filter", 1, 0, nullptr},
    {"vcf", 1, 'v', "Input vcf file"},
    {"input_stats", 1, 0, nullptr},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0,
     "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode"},
    {"threshold_strategy", 1, 0,
     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: f_score)"},
    {"f_score_beta", 1, 0, "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)"},
    {"max_fp_rate", 1, 0, "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)"},
    {"threshold", 1, 0, "Threshold for 'constant' strategy only (default: 0.1)"},
    {"output_stats", 1, 0, nullptr},
    {"debug_prob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const TemplateAlgoBuilder<TNFilterAlgo> tnFilterBuilder("TNfilter");

// Learning passes read the genome in chunks this long; half of the output's
// default shards, so that the last chunks of a pass leave workers idle for
// half as long, and a shard is two chunks whose kept values it takes.
constexpr uint32_t kChunkSize = 500000;
constexpr int32_t kStepSize = 1000;

// The message of a nested failure without its own "Error: " prefix.
const char* bareMessage(const std::exception& e) {
  const char* m = e.what();
  return std::strncmp(m, "Error: ", 7) == 0 ? m + 7 : m;
}

// A real option of the algorithm: the Overview's "Invalid" text for a text
// without a number (NaN included: no threshold compares with it).
double realOption(const std::string& algo, const char* option, const char* text, double lo, double hi) {
  double v = 0;
  const int32_t rc = parseDoubleInRange(text, lo, hi, v);
  if (rc == EINVAL || std::isnan(v))
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
  if (rc == ERANGE)
    throw InvalidArgument(ERROR_MESSAGE("%s: %s value %s is out of range [%f, %f].\n", algo.c_str(), option, text,
                                        lo, hi));
  return v;
}

// The pieces of a comma list, empty ones kept ("a," is "a" and "").
std::vector<std::string> commaPieces(const std::string& text) {
  std::vector<std::string> out;
  size_t begin = 0;
  for (size_t at; (at = text.find(',', begin)) != std::string::npos; begin = at + 1)
    out.push_back(text.substr(begin, at - begin));
  out.push_back(text.substr(begin));
  return out;
}

// The INFO column with `additions` (key, new values) merged in: a key the
// column has gets the values appended to its own, others are added at the
// end.  Every other item stays byte for byte.  Items are the pieces between
// semicolons (a last empty one dropped); an empty column or "." has none.
// The keys of `add` are distinct.
std::string extendInfo(const char* info, const std::vector<std::pair<std::string, std::vector<std::string>>>& add) {
  struct Item {
    const char* text;
    size_t length;
    std::string suffix;  // values appended here
  };
  std::vector<Item> items;
  if (std::strcmp(info, ".") != 0 && *info) {
    const char* p = info;
    for (const char* at; (at = std::strchr(p, ';')) != nullptr; p = at + 1) items.push_back({p, size_t(at - p), {}});
    if (*p) items.push_back({p, std::strlen(p), {}});
  }
  std::string added;  // the items of keys the column lacks, joined
  size_t addedCount = 0;
  for (const auto& [key, values] : add) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    bool found = false;
    for (Item& item : items) {
      // An item is its text with what was appended to it.
      std::string whole;
      if (!item.suffix.empty()) whole = std::string(item.text, item.length) + item.suffix;
      const char* text = item.suffix.empty() ? item.text : whole.data();
      const size_t size = item.suffix.empty() ? item.length : whole.size();
      if (size < key.size() || std::memcmp(text, key.data(), key.size()) != 0 ||
          (size > key.size() && text[key.size()] != '='))
        continue;
      item.suffix += size > key.size() ? ',' : '=';
      item.suffix += joined;
      found = true;
      break;
    }
    if (!found) {
      if (addedCount++) added += ';';
      added += key;
      if (!values.empty()) {
        added += '=';
        added += joined;
      }
    }
  }
  if (items.empty() && addedCount == 0) return ".";
  std::string out;
  out.reserve(std::strlen(info) + added.size() + 64);
  bool first = true;
  for (const Item& item : items) {
    if (!first) out += ';';
    first = false;
    out.append(item.text, item.length);
    out += item.suffix;
  }
  if (addedCount) {
    if (!first) out += ';';
    out += added;
  }
  return out;
}

// The pieces of text[0, length) between `sep`s, empty ones kept, written over
// the strings `out` already holds.
void splitOver(const char* text, size_t length, char sep, std::vector<std::string>& out) {
  size_t n = 0;
  const char* end = text + length;
  for (const char* p = text;; ++n) {
    const char* stop = length ? static_cast<const char*>(std::memchr(p, sep, size_t(end - p))) : nullptr;
    const char* pieceEnd = stop ? stop : end;
    const size_t size = size_t(pieceEnd - p);
    if (n >= out.size()) {
      out.emplace_back(p, size);
    } else if (size <= out[n].capacity()) {
      // Within the string's room: no reallocation, no overlap to handle.
      std::string& piece = out[n];
      piece.resize(size);
      if (size) std::memcpy(piece.data(), p, size);
    } else {
      out[n].assign(p, size);
    }
    if (!stop) break;
    p = stop + 1;
  }
  out.resize(n + 1);
}

// Drops the entries of `m` whose nodes are not in `seen`.
template <class Map>
void keepSeen(Map& m, const std::vector<const void*>& seen) {
  for (auto it = m.begin(); it != m.end();) {
    if (std::find(seen.begin(), seen.end(), &*it) == seen.end()) it = m.erase(it);
    else ++it;
  }
}

// Fills `m` with the items of one INFO column (isInfo) or sample column.
// Lines of one file mostly list the keys of the line before in the same
// order, so the entry used for the k-th key last time is tried first; when
// every key was that entry and the map held just those, no entry is left to
// drop.
template <class Map>
void fillValues(Map& m, VCFCacheEvent::FieldIter& it, bool isInfo, std::vector<void*>& last, std::string& key,
                std::vector<const void*>& seen) {
  seen.clear();
  bool same = last.size() == m.size();
  size_t k = 0;
  for (; it.valid(); it.next()) {
    const size_t keyLength = size_t(it.keyLength);
    auto keyIs = [&](const char* text) {
      return std::strlen(text) == keyLength && !std::memcmp(it.key, text, keyLength);
    };
    if (isInfo ? keyIs(".") : it.valueLength == 1 && it.value[0] == '.' && !keyIs("GT")) continue;
    typename Map::value_type* entry = nullptr;
    const auto* lastEntry = k < last.size() ? static_cast<typename Map::value_type*>(last[k]) : nullptr;
    if (lastEntry && lastEntry->first.size() == keyLength && !std::memcmp(lastEntry->first.data(), it.key, keyLength)) {
      entry = static_cast<typename Map::value_type*>(last[k]);
    } else {
      same = false;
      key.assign(it.key, keyLength);
      auto found = m.find(key);
      if (found == m.end()) found = m.emplace(key, typename Map::mapped_type()).first;
      entry = &*found;
    }
    if (!isInfo || it.value) splitOver(it.value, size_t(it.valueLength), ',', entry->second);
    else entry->second.clear();
    seen.push_back(entry);
    ++k;
  }
  if (!same || k != last.size()) keepSeen(m, seen);
  last.assign(seen.size(), nullptr);
  for (size_t i = 0; i < seen.size(); ++i) last[i] = const_cast<void*>(seen[i]);
}

}  // namespace

void TNRecordFiller::fill(VCFRecord& r, const VCFCacheEvent& ev, const std::vector<std::string>& samples) {
  r.assignColumns(ev);
  VCFCacheEvent::FieldIter info(ev, -1);
  // The last-used entries belong to one record object.
  if (owner_ != &r) {
    owner_ = &r;
    lastInfo_.clear();
    lastSamples_.clear();
    lastSampleMaps_.clear();
  }
  fillValues(r.info, info, true, lastInfo_, key_, seen_);
  seenSamples_.clear();
  lastSamples_.resize(samples.size());
  lastSampleMaps_.resize(samples.size(), nullptr);
  for (size_t i = 0; i < samples.size(); ++i) {
    VCFCacheEvent::FieldIter it(ev, int(i));
    if (!it.valid()) break;
    auto sample = r.sampleData.find(samples[i]);
    if (sample == r.sampleData.end())
      sample = r.sampleData.emplace(samples[i], std::map<std::string, VCFRecord::ValueList>()).first;
    seenSamples_.push_back(&*sample);
    if (lastSampleMaps_[i] != &sample->second) {
      lastSampleMaps_[i] = &sample->second;
      lastSamples_[i].clear();
    }
    fillValues(sample->second, it, false, lastSamples_[i], key_, seen_);
  }
  keepSeen(r.sampleData, seenSamples_);
  // The maps of the samples the line lacks are gone (a new one may take the
  // same address).
  for (size_t i = seenSamples_.size(); i < samples.size(); ++i) {
    lastSampleMaps_[i] = nullptr;
    lastSamples_[i].clear();
  }
}

// ---- statistics and threshold ---------------------------------------------

void TNFilterStats::add(const TNFilterStats& o) {
  passCount += o.passCount;
  truePass += o.truePass;
  falsePass += o.falsePass;
  trueFiltered += o.trueFiltered;
  for (const auto& [name, v] : o.perFilter) {
    auto it = perFilter.find(name);
    if (it == perFilter.end()) {
      perFilter.emplace(name, v);
    } else {
      it->second[0] += v[0];
      it->second[1] += v[1];
    }
  }
}

void TNFilterStats::count(const std::map<const TNFilter*, std::vector<double>>& predictions,
                          const std::vector<double>& p, double t) {
  for (double x : p) {
    if (x > t) {
      trueFiltered += 1 - x;
    } else {
      ++passCount;
      falsePass += x;
      truePass += 1 - x;
    }
  }
  for (const auto& [filter, values] : predictions) {
    if (values.empty()) continue;
    std::vector<double>* entry = nullptr;  // the filter's line, found when first counted
    auto line = [&]() -> std::vector<double>& {
      if (!entry) {
        const std::string name = filter->name();
        auto it = perFilter.find(name);
        if (it == perFilter.end()) it = perFilter.emplace(name, std::vector<double>{0, 0}).first;
        entry = &it->second;
      }
      return *entry;
    };
    for (size_t i = 0; i < values.size() && i < p.size(); ++i) {
      if (values[i] > 1e-10 && values[i] > t - 1e-10) line()[1] += 1 - p[i];
      else if (p[i] <= t) line()[0] += values[i];
    }
  }
}

std::string TNFilterStats::text(double threshold) const {
  std::string out;
  char line[512];
  const double called = truePass + trueFiltered;
  std::snprintf(line, sizeof line, "#<METADATA>threshold=%.3f\n#<METADATA>fdr=%.3f\n#<METADATA>sensitivity=%.3f\n",
                threshold, passCount ? falsePass / passCount : 0.0, called != 0 ? truePass / called : 0.0);
  out += line;
  out += "filter\tFP\tFDR\tFN\tFNR\n";
  for (const auto& [name, v] : perFilter) {
    if (v[0] + v[1] < 1e-10) continue;
    std::snprintf(line, sizeof line, "%s\t%.2f\t%.2f\t%.2f\t%.2f\n", name.c_str(), v[0],
                  passCount ? v[0] / passCount : 0.0, v[1], called != 0 ? v[1] / called : 0.0);
    out += line;
  }
  return out;
}

double TNFilterThreshold::fScoreThreshold(const std::vector<double>& p, double beta) {
  double s = 0;
  for (double x : p) s += 1 - x;
  const double b2 = beta * beta;
  double tp = 0, fp = 0, bestScore = 0;
  int64_t best = -1;
  for (size_t i = 0; i < p.size(); ++i) {
    tp += 1 - p[i];
    fp += p[i];
    const double fn = s - tp;
    const double f = (1 + b2) * tp / ((1 + b2) * tp + b2 * fn + fp);
    if (std::isnan(f)) continue;
    if (best < 0 || f >= bestScore) {
      best = int64_t(i);
      bestScore = f;
    }
  }
  if (best < 0) return 0;
  return size_t(best) + 1 == p.size() ? 1.0 : p[size_t(best)];
}

double TNFilterThreshold::precisionThreshold(const std::vector<double>& p, double maxFpRate) {
  double sum = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    sum += p[i];
    if (sum / double(i + 1) > maxFpRate) return i == 0 ? 0.0 : p[i - 1];
  }
  return 1.0;
}

void TNFilterThreshold::choose(const std::vector<Contig>& contigs, thread_coop* pool) {
  std::vector<std::vector<std::pair<uint32_t, double>>*> lists;
  size_t total = 0;
  for (const Contig& c : contigs) {
    const auto it = probabilities.find(c.name);
    if (it == probabilities.end() || it->second.empty()) continue;
    lists.push_back(&it->second);
    total += it->second.size();
  }
  if (total == 0) return;
  if (strategy != kFScore && strategy != kPrecision) {
    current = thresholdOption;
    return;
  }
  // Sorted, values that compare equal are the same number, so the sorted
  // list is one whichever worker gathered what: each contig's values are
  // sorted on a task of their own and the sorted runs merged, pairs of runs
  // side by side.  Only a NaN (which orders with nothing) or a negative
  // zero would make the order of gathering show; with one of them the
  // values come to one sort in genome order instead.
  std::vector<std::vector<double>> runs(lists.size());
  std::vector<char> plain(lists.size(), 1);
  runIndexedTasks(pool, lists.size(), [&](size_t i) {
    std::vector<double>& run = runs[i];
    run.reserve(lists[i]->size());
    for (const auto& [pos, x] : *lists[i]) {
      if (std::isnan(x) || (x == 0 && std::signbit(x))) plain[i] = 0;
      run.push_back(x);
    }
    std::sort(run.begin(), run.end());
  });
  std::vector<double> p;
  if (std::find(plain.begin(), plain.end(), 0) == plain.end()) {
    while (runs.size() > 1) {
      std::vector<std::vector<double>> merged((runs.size() + 1) / 2);
      runIndexedTasks(pool, merged.size(), [&](size_t i) {
        if (2 * i + 1 == runs.size()) {
          merged[i] = std::move(runs[2 * i]);
          return;
        }
        const auto& a = runs[2 * i];
        const auto& b = runs[2 * i + 1];
        merged[i].resize(a.size() + b.size());
        std::merge(a.begin(), a.end(), b.begin(), b.end(), merged[i].begin());
      });
      runs = std::move(merged);
    }
    p = std::move(runs[0]);
  } else {
    runs.clear();
    runIndexedTasks(pool, lists.size(), [&](size_t i) {
      std::stable_sort(lists[i]->begin(), lists[i]->end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    });
    p.reserve(total);
    for (const auto* byPos : lists)
      for (const auto& [pos, x] : *byPos) p.push_back(x);
    std::sort(p.begin(), p.end());
  }
  if (strategy == kFScore) current = fScoreThreshold(p, fScoreBeta);
  else if (strategy == kPrecision) current = precisionThreshold(p, maxFpRate);
  else current = thresholdOption;
}

double TNFilterThreshold::clamped() const { return std::clamp(current, 1e-10, 0.9999999999); }

// ---- combination and decision ---------------------------------------------

void combinePredictions(const std::map<const TNFilter*, std::vector<double>>& predictions, size_t n,
                        std::vector<double>& combined, std::vector<std::vector<double>>& categoryMax) {
  categoryMax.assign(3, std::vector<double>(n, 0.0));
  for (const auto& [filter, values] : predictions) {
    auto& maxima = categoryMax[size_t(filter->category())];
    for (size_t i = 0; i < values.size() && i < n; ++i)
      if (values[i] > maxima[i]) maxima[i] = values[i];
  }
  combined.resize(n);
  for (size_t i = 0; i < n; ++i)
    combined[i] = 1 - (1 - categoryMax[0][i]) * (1 - categoryMax[1][i]) * (1 - categoryMax[2][i]);
}

TNFilterDecision decideFilters(const std::vector<bool>& symbolicAlts,
                               const std::map<const TNFilter*, std::vector<double>>& predictions, double t) {
  const size_t n = symbolicAlts.size();
  std::vector<std::set<std::string>> names(n);
  std::map<std::string, double> site;
  for (const auto& [filter, values] : predictions) {
    if (values.empty()) continue;
    const std::vector<std::string> failing = filter->failingAlleles(values, t);
    for (size_t i = 0; i < failing.size() && i < n; ++i) names[i].insert(failing[i]);
    for (const auto& [name, v] : filter->siteFilters(values, t)) site[name] = v;
  }
  TNFilterDecision d;
  bool anySite = false;
  for (size_t i = 0; i < n; ++i) {
    auto& set = names[i];
    if (set.size() > 1) set.erase("SITE");
    std::string status;
    if (symbolicAlts[i]) {
      status = "SITE";
    } else {
      // An allele no filter judged per allele has the empty status, which
      // does not count as passing.
      for (const std::string& s : set) status += (status.empty() ? "" : ",") + s;
    }
    anySite = anySite || status == "SITE";
    d.alleleStatus += (i ? "|" : "") + status;
  }
  if (site.empty() && !anySite) site["FAIL"] = 1.0;
  if (!site.empty()) {
    double m = -1;
    for (const auto& [name, v] : site) m = std::max(m, v);
    const double e = std::min(0.1, m);
    for (const auto& [name, v] : site)
      if (v > e) d.filters.push_back(name);
  }
  if (d.filters.empty()) d.filters.push_back("PASS");
  return d;
}

// ---- the algorithm ----------------------------------------------------------

TNFilterAlgo::TNFilterAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  const std::string commandLine = "\"" + algoCommandLine(ctx, argc, argv) + "\"";
  std::set<std::string> enabled;
  for (const auto& [shortName, builder] : TNFilterRegistry::get()) enabled.insert(shortName);
  OptionParser parser;
  parser.addTable(kTNfilterOptions);
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                 "         --algo %s -v input.vcf[.gz] [algo_options] output.vcf[.gz]\n\n",
                 name.c_str(), name.c_str());
    parser.printHelp(stderr, "Options for %s:\n", name.c_str());
    std::fprintf(stderr, "\nAvailable filters:\n");
    for (const auto& [shortName, builder] : TNFilterRegistry::get()) {
      std::fprintf(stderr, "  %-22s%s\n", shortName.c_str(), builder->longName);
      OptionParser filterHelp;
      filterHelp.addTable(builder->options);
      filterHelp.printHelp(stderr, nullptr);
    }
    return;
  }
  const size_t ownOptions = parser.specs().size();
  std::vector<std::string> optionFilter;  // per added option, the filter declaring it
  for (const auto& [shortName, builder] : TNFilterRegistry::get()) {
    for (const OptionSpec* s = builder->options; s && s->name; ++s) {
      parser.add({s->name, s->has_arg, 0, s->help});
      optionFilter.push_back(shortName);
    }
  }
  std::map<std::string, std::map<std::string, std::string>> filterOptions;
  std::string strategyText = "f_score";
  double fScoreBeta = 1, maxFpRate = 0.05, threshold = 0.1;
  optind = 1;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'v') {
      inputVcf = optarg;
      continue;
    }
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    if (size_t(index) >= ownOptions) {
      const OptionSpec& s = parser.specs()[size_t(index)];
      // The first value of a filter option wins.
      filterOptions[optionFilter[size_t(index) - ownOptions]].emplace(s.name, optarg ? optarg : "");
      continue;
    }
    const std::string o = kTNfilterOptions[index].name;
    if (o == "enable_filter" || o == "disable_filter") {
      for (const std::string& piece : commaPieces(optarg)) {
        if (!TNFilterRegistry::get().count(piece))
          throw InvalidArgument(ERROR_MESSAGE("%s: unknown filter %s", name.c_str(), piece.c_str()));
        if (o == "enable_filter") enabled.insert(piece);
        else enabled.erase(piece);
      }
    } else if (o == "input_stats") {
      inputStats = optarg;
    } else if (o == "tumor_sample") {
      tumorSample = optarg;
    } else if (o == "normal_sample") {
      normalSample = optarg;
    } else if (o == "threshold_strategy") {
      strategyText = lowerCase(optarg);
      if (strategyText != "f_score" && strategyText != "precision" && strategyText != "constant")
        throw InvalidArgument(
            ERROR_MESSAGE("%s: unknown threshold strategy (f_score, precision, or constant).", name.c_str()));
    } else if (o == "f_score_beta") {
      double v = 0;
      if (parseDouble(optarg, v) == EINVAL || std::isnan(v))
        throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", name.c_str(), "f_score_beta", optarg));
      if (v < 0) throw InvalidArgument(ERROR_MESSAGE("%s: fscore_beta has to be non-negative.", name.c_str()));
      fScoreBeta = v;
    } else if (o == "max_fp_rate") {
      maxFpRate = realOption(name, "max_fp_rate", optarg, 0, 1);
    } else if (o == "threshold") {
      threshold = realOption(name, "threshold", optarg, 0, 1);
    } else if (o == "output_stats") {
      outputStats = optarg;
    } else if (o == "debug_prob") {
      int32_t v = 0;
      if (!parseInt32(optarg, v))
        throw InvalidArgument(ERROR_MESSAGE("%s: Invalid %s value %s.\n", name.c_str(), "debug_prob", optarg));
      debugProb = v != 0;
    }
  }
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  output = argv[optind++];
  if (inputVcf.empty() && optind < argc) inputVcf = argv[optind++];
  if (optind < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (tumorSample.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: Missing tumor sample name", name.c_str()));
  if (inputVcf.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: Missing input VCF", name.c_str()));
  checkOutputFolder(output);

  reader = std::make_unique<VCFCache>(inputVcf.c_str());
  reader->readHeader(header);
  ctx.reference->getContigs(contigs, contigIndex);
  if (!reader->checkHeaderContigs(header, contigs, contigIndex, false))
    throw InvalidArgument(ERROR_MESSAGE("contigs in input vcf %s are not compatible with the reference",
                                        inputVcf.c_str()));
  const auto& samples = header.getSamples();
  if (std::find(samples.begin(), samples.end(), tumorSample) == samples.end())
    throw InvalidArgument(ERROR_MESSAGE("Tumor sample %s does not exist in the input vcf %s", tumorSample.c_str(),
                                        inputVcf.c_str()));
  if (!normalSample.empty() && std::find(samples.begin(), samples.end(), normalSample) == samples.end())
    throw InvalidArgument(ERROR_MESSAGE("Normal sample %s does not exist in the input vcf %s", normalSample.c_str(),
                                        inputVcf.c_str()));
  header.addCommandLine(name, commandLine);
  if (inputStats.empty()) inputStats = inputVcf + ".stats";
  readStats();
  clustering = std::make_unique<SomaticClustering>(callable);
  thresholdState.strategy = strategyText == "constant"    ? TNFilterThreshold::kConstant
                            : strategyText == "precision" ? TNFilterThreshold::kPrecision
                                                          : TNFilterThreshold::kFScore;
  thresholdState.fScoreBeta = fScoreBeta;
  thresholdState.maxFpRate = maxFpRate;
  thresholdState.thresholdOption = threshold;
  thresholdState.current = threshold;
  const TNFilterContext filterContext{tumorSample, normalSample, clustering.get()};
  for (const std::string& shortName : enabled)
    filters.push_back(TNFilterRegistry::get().at(shortName)->create(filterOptions[shortName], filterContext,
                                                                    shortName));
  if (outputStats.empty()) outputStats = output + ".stats";
}

TNFilterAlgo::~TNFilterAlgo() {
  for (TNFilter* f : filters) delete f;
}

void TNFilterAlgo::readStats() {
  errno = 0;
  FILE* f = std::fopen(inputStats.c_str(), "r");
  if (!f)
    throw InvalidArgument(ERROR_MESSAGE("%s: cannot open file %s, %s", name.c_str(), inputStats.c_str(),
                                        std::strerror(errno)));
  std::map<std::string, std::string> stats;
  char line[300];
  bool first = true;
  while (std::fgets(line, sizeof line, f)) {
    if (first) {
      first = false;
      // The caller's heading line; a longer one arrives in pieces.
      if (!std::strchr(line, '\n')) {
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
      }
      continue;
    }
    const char* tab = std::strchr(line, '\t');
    if (!tab) continue;
    std::string value(tab + 1);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    stats.emplace(std::string(line, size_t(tab - line)), value);
  }
  const bool readError = std::ferror(f);
  if (std::fclose(f) != 0 || readError)
    throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", inputStats.c_str(), std::strerror(errno)));
  const auto it = stats.find("callable");
  if (it == stats.end())
    throw InvalidArgument(ERROR_MESSAGE("%s: Callable statistic is not found in ZOzavorazira2 stats file %s",
                                        name.c_str(), inputStats.c_str()));
  double v = 0;
  if (parseDouble(it->second.c_str(), v) == EINVAL || !std::isfinite(v) || v < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid callable value %s in stats file %s", name.c_str(),
                                        it->second.c_str(), inputStats.c_str()));
  callable = v;
}

void TNFilterAlgo::learningPass(int32_t pass, const std::function<void()>& inTail) {
  // Only passes followed by learning gather the models' data; the last one
  // collects the probabilities the threshold is chosen from.
  gathering = pass < lastLearningPass;
  keeping = pass == lastLearningPass;
  // Steps start at a region's start plus whole steps whatever the chunks,
  // so each record is read with the same reference window in every pass
  // and in the output's shards.
  static_assert(kChunkSize % kStepSize == 0, "chunks end on step boundaries");
  std::vector<Shard> chunks;
  auto addRegion = [&](int32_t contig, uint32_t start, uint32_t end) {
    end = std::min(end, contigs[size_t(contig)].length);
    for (uint32_t s = start; s < end; s = std::min(s + kChunkSize, end)) {
      Shard chunk;
      chunk.contig = contigs[size_t(contig)].name;
      chunk.start = s;
      chunk.end = std::min(s + kChunkSize, end);
      chunk.intervalIndex = contig;
      chunk.shardNumber = int32_t(chunks.size());
      chunks.push_back(chunk);
    }
  };
  if (ctx->intervals) {
    const RegionMap regions = ctx->intervals->toRegionMap();
    for (size_t c = 0; c < contigs.size(); ++c) {
      const auto it = regions.find(contigs[c].name);
      if (it == regions.end()) continue;
      for (const Region& r : it->second) addRegion(int32_t(c), r.start, r.end);
    }
  } else {
    for (size_t c = 0; c < contigs.size(); ++c) addRegion(int32_t(c), 0, contigs[c].length);
  }
  // Every chunk's entry is made before the workers fill them.
  if (keeping)
    for (const Shard& chunk : chunks) storedChunks[chunk.contig][{chunk.start, chunk.end}];
  thread_coop* pool = ctx->pool;
  const int32_t workers = pool && pool->workerCount() > 0 ? pool->workerCount() : 1;
  std::vector<std::unique_ptr<FAHandle>> references;
  std::vector<std::unique_ptr<AlgoContext>> contexts;
  std::vector<std::unique_ptr<Engine>> engines(static_cast<size_t>(workers));
  for (int32_t w = 0; w < workers; ++w) {
    references.push_back(std::make_unique<FAHandle>(*ctx->reference));
    contexts.push_back(std::make_unique<AlgoContext>(*ctx));
    contexts.back()->reference = references.back().get();
  }
  // The engines copy the learned filters and clustering, which only read
  // them: on the pool, as they are freed below.
  runIndexedTasks(pool && pool->workerCount() > 0 ? pool : nullptr, engines.size(),
                  [&](size_t w) { engines[w] = std::make_unique<Engine>(*contexts[w], this); });
  auto runChunk = [&](int32_t w, const Shard& chunk) {
    AlgoContext& c = *contexts[size_t(w)];
    c.shard = chunk;
    c.contig = &contigs[size_t(chunk.intervalIndex)];
    Engine& e = *engines[size_t(w)];
    e.begin();
    for (uint32_t p = chunk.start; p < chunk.end; p += kStepSize)
      e.exec(int32_t(p), int32_t(std::min<uint32_t>(p + kStepSize, chunk.end)));
    delete e.done();
  };
  if (pool && pool->workerCount() > 0) {
    std::vector<std::future<void>> futures;
    for (const Shard& chunk : chunks)
      futures.push_back(pool->submit([&runChunk, &chunk, workers] {
        const int32_t w = thread_coop::threadIndex();
        if (w < 0 || w >= workers)
          throw RuntimeError(ERROR_MESSAGE("TNfilter: learning task outside the pool's workers (%d)", w));
        runChunk(w, chunk);
      }));
    if (inTail) futures.push_back(pool->submit([&inTail] { inTail(); }));
    for (auto& f : futures) {
      pool->serve(0);
      f.wait();
    }
    for (auto& f : futures) f.get();
  } else {
    for (const Shard& chunk : chunks) runChunk(0, chunk);
    if (inTail) inTail();
  }
  thread_coop* tasks = pool && pool->workerCount() > 0 ? pool : nullptr;
  if (!gathering) {
    // Each filter takes its clones in worker order, and the clustering and
    // the threshold take their copies, side by side.  The filters that query
    // the clustering add their copies' priors to it under its lock, in any
    // order: every copy holds the same value for a length (the learned one,
    // or the smallest of them for a length never learned).
    std::vector<size_t> all(filters.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    Engine::mergeModels(*this, engines, all, tasks);
    // Each engine's copies are freed on the pool rather than one after
    // another here.
    runIndexedTasks(tasks, engines.size(), [&](size_t w) { engines[w].reset(); });
    return;
  }
  // Learning follows.  The clustering needs every copy's data, and the
  // priors of the filters that write to it, before it learns; the other
  // filters' models are their own, so each of them takes its clones (in
  // worker order) and learns as a task beside the clustering's learning.
  // The engines go as soon as every clone is taken, also beside it: the
  // filter that takes the last ones frees them.
  std::vector<size_t> first;
  for (size_t i = 0; i < filters.size(); ++i)
    if (filters[i]->mergesIntoClustering()) first.push_back(i);
  Engine::mergeModels(*this, engines, first, tasks);
  std::atomic<size_t> merging{filters.size()};
  auto filterTask = [&](size_t i) {
    if (!filters[i]->mergesIntoClustering())
      for (auto& e : engines) e->mergeFilterInto(*this, i);
    if (merging.fetch_sub(1) == 1)
      for (auto& e : engines) e.reset();
    filters[i]->learn();
  };
  std::vector<std::future<void>> beside;
  if (tasks) {
    if (filters.empty()) beside.push_back(tasks->submit([&engines] { engines.clear(); }));
    for (size_t i = 0; i < filters.size(); ++i) beside.push_back(tasks->submit([&filterTask, i] { filterTask(i); }));
  } else {
    // One thread: the clones and engines are not held through the learning.
    for (size_t i = 0; i < filters.size(); ++i) filterTask(i);
    engines.clear();
  }
  // The tasks refer to this frame: they end before it does, whatever fails.
  auto waitBeside = [&] {
    for (auto& f : beside) {
      tasks->serve(0);
      f.wait();
    }
  };
  try {
    clustering->learn(contigs);
  } catch (...) {
    waitBeside();
    throw;
  }
  if (tasks) {
    waitBeside();
    for (auto& f : beside) f.get();
  }
  thresholdState.probabilities.clear();
}

void TNFilterAlgo::init() {
  if (modeMask & (1u << kModeHelp)) return;
  Algo::init();
  clustering->pool = ctx->pool;
  // The output's header and writer owe nothing to the learning: they are
  // made by one more task of the last pass, which a worker takes when the
  // chunks run out, on a copy of the header the engines read meanwhile.
  // Standard output is opened after the passes, behind their debug rows.
  VCFHeader outputHeader;
  std::unique_ptr<VCFWriter> opened;
  auto openOutput = [&] {
    outputHeader = header;
    outputHeader.addLine("FILTER", "PASS", "Description",
                         "\"Site contains at least one allele that passes filters\"", nullptr);
    outputHeader.addLine("FILTER", "FAIL", "Description",
                         "\"Fail the site if all alleles fail but for different reasons.\"", nullptr);
    outputHeader.addLine("INFO", "AS_FilterStatus", "Number", "1", "Type", "String", "Description",
                         "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF "
                         "filter field will reflect the most lenient/sensitive status across all alleles.\"",
                         nullptr);
    for (const TNFilter* f : filters) f->addHeaderLines(outputHeader);
    GenomeIndex::Param param;
    param.format = "vcf";
    opened = std::make_unique<VCFWriter>(name.c_str(), param);
    opened->open(output.c_str());
    if (opened->index) opened->index->setContigs(contigs);
    opened->writeHeader(outputHeader);
  };
  for (int32_t pass = 0; pass <= lastLearningPass; ++pass) {
    learningPass(pass, pass == lastLearningPass && output != "-" ? openOutput : std::function<void()>());
    if (pass == lastLearningPass) {
      thresholdState.choose(contigs, ctx->pool && ctx->pool->workerCount() > 0 ? ctx->pool : nullptr);
      thresholdState.probabilities.clear();
    }
  }
  clustering->pool = nullptr;  // walkers only read the model
  if (!opened) openOutput();
  header = std::move(outputHeader);
  writer = std::move(opened);
}

void TNFilterAlgo::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  writer->mergeTempFile(r.get(), r->tempPath.c_str());
  removeTempFile(r->tempPath);
  statistics.add(r->statistics);
}

void TNFilterAlgo::finish() {
  if (modeMask & (1u << kModeHelp)) return;
  storedChunks.clear();
  const std::string text = clustering->write_priors() + statistics.text(thresholdState.current);
  // The filters are not asked again: their models are freed on the pool
  // while the output closes, rather than after it.
  std::future<void> freed;
  if (ctx->pool && ctx->pool->workerCount() > 0 && !filters.empty()) {
    auto models = std::make_shared<std::vector<TNFilter*>>(std::move(filters));
    filters.clear();
    freed = ctx->pool->submit([models] {
      for (TNFilter*& f : *models) {
        delete f;
        f = nullptr;
      }
    });
  }
  if (writer) writer->close();
  if (freed.valid()) ctx->pool->wait(freed);
  FILE* out = openTextOutput(name, outputStats);
  std::fputs(text.c_str(), out);
  closeTextOutput(out, name, outputStats);
}

Algo::Engine* TNFilterAlgo::createEngine(const AlgoContext& walkerContext) {
  return new Engine(walkerContext, this);
}

void TNFilterAlgo::report(RunSummary& summary) {
  if (output.empty()) return;
  summary["input file size"].push_back(std::to_string(IOHandle::fileSize(inputVcf.c_str())));
  summary["output file size"].push_back(std::to_string(IOHandle::fileSize(output.c_str())));
}

// ---- the engine -------------------------------------------------------------

TNFilterAlgo::Engine::Engine(const AlgoContext& ctx, TNFilterAlgo* algo)
    : Algo::Engine(ctx, algo), tn_(algo), learning_(!algo->writer) {
  reader_ = std::make_unique<VCFCache>(*algo->reader);
  if (learning_) {
    for (const TNFilter* f : algo->filters) filters_.push_back(f->clone());
    ownClustering_ = std::make_unique<SomaticClustering>(*algo->clustering);
    clustering_ = ownClustering_.get();
  } else {
    writer_.reset(algo->writer->clone());
    filters_ = algo->filters;
    clustering_ = algo->clustering.get();
  }
  if (algo->debugProb) {
    std::string heading = "Contig,Position";
    for (const TNFilter* f : filters_) heading += "," + f->name();
    heading += ",NonSomatic,Artifact\n";
    std::fputs(heading.c_str(), stdout);
  }
}

TNFilterAlgo::Engine::~Engine() {
  if (learning_)
    for (TNFilter* f : filters_) delete f;
}

void TNFilterAlgo::Engine::mergeFilterInto(TNFilterAlgo& algo, size_t i) {
  algo.filters[i]->merge(*filters_[i]);
  delete filters_[i];
  filters_[i] = nullptr;
}

void TNFilterAlgo::Engine::mergeModels(TNFilterAlgo& algo, std::vector<std::unique_ptr<Engine>>& engines,
                                       const std::vector<size_t>& filterTasks, thread_coop* tasks) {
  // The entries every contig task fills are made first, as merging each
  // copy in turn would make them; the tasks then touch only their own.
  SomaticClustering& into = *algo.clustering;
  std::vector<std::string> names;
  for (const auto& e : engines) {
    for (const auto& [contig, byPos] : e->clustering_->data) {
      into.data.try_emplace(contig);
      names.push_back(contig);
    }
    for (const auto& [contig, byPos] : e->probabilities_) {
      algo.thresholdState.probabilities.try_emplace(contig);
      names.push_back(contig);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  runIndexedTasks(tasks, filterTasks.size() + names.size(), [&](size_t task) {
    if (task < filterTasks.size()) {
      for (auto& e : engines) e->mergeFilterInto(algo, filterTasks[task]);
      return;
    }
    const std::string& contig = names[task - filterTasks.size()];
    const auto probabilities = algo.thresholdState.probabilities.find(contig);
    for (auto& e : engines) {
      into.mergeContig(*e->clustering_, contig);
      if (probabilities != algo.thresholdState.probabilities.end()) {
        const auto it = e->probabilities_.find(contig);
        if (it != e->probabilities_.end()) {
          auto& dst = probabilities->second;
          if (dst.empty()) dst.swap(it->second);
          else dst.insert(dst.end(), it->second.begin(), it->second.end());
        }
      }
    }
  });
  for (auto& e : engines) {
    into.mergeCounts(*e->clustering_);
    e->probabilities_.clear();
  }
}

void TNFilterAlgo::Engine::begin() {
  Algo::Engine::begin();
  reader_->setContig(ctx->shard.contig);
  const auto contig = tn_->storedChunks.find(ctx->shard.contig);
  if (learning_) {
    keeping_ = nullptr;
    if (tn_->keeping && contig != tn_->storedChunks.end()) {
      const auto it = contig->second.find({ctx->shard.start, ctx->shard.end});
      if (it != contig->second.end()) keeping_ = &it->second;
    }
    return;
  }
  // The chunks that make up the shard, one after another, if any do.
  shardChunks_.clear();
  bool complete = true;
  if (contig != tn_->storedChunks.end()) {
    uint32_t at = ctx->shard.start;
    for (auto it = contig->second.lower_bound({at, 0}); it != contig->second.end() && it->first.first == at &&
                                                        at < ctx->shard.end;
         ++it) {
      shardChunks_.push_back(&it->second);
      complete = complete && it->second.complete;
      at = it->first.second;
    }
    if (at != ctx->shard.end) shardChunks_.clear();
  }
  shardChunk_ = 0;
  taking_ = complete && !shardChunks_.empty() ? shardChunks_[0] : nullptr;
  takenRecords_ = takenValues_ = 0;
  const std::string& out = tn_->output;
  // A shard's file cannot be standard output: it is named after the process.
  tempPath_ = tempfile(out == "-" ? "stdout" + std::to_string(::getpid()) : out, 0);
  writer_->open(tempPath_.c_str());
  writer_->beginContig(ctx->shard.contig);
}

void TNFilterAlgo::Engine::exec(int32_t pos, int32_t end) {
  lo = end;  // no reads are needed
  // The kept values were computed with the reference window of the
  // learning passes' steps.
  if (taking_ && end - pos != kStepSize && uint32_t(end) != ctx->shard.end) taking_ = nullptr;
  const uint32_t s = uint32_t(pos), e = uint32_t(end);
  events_.clear();
  reader_->load(s, e);
  reader_->get(s, e, events_);
  if (events_.empty()) return;
  windowStart_ = pos < 5 ? 0 : pos - 5;
  reference_.resize(size_t(end + 100 - windowStart_));
  const uint32_t n = ctx->reference->getSequence(ctx->shard.contig, uint32_t(windowStart_), uint32_t(end + 100),
                                                 reference_.data());
  // Records of a step without reference bases would vanish from the output
  // of a run that reports success.
  if (n == 0)
    throw RuntimeError(ERROR_MESSAGE("%s: no reference bases for %s:%d-%d in FASTA file %s", tn_->name.c_str(),
                                     ctx->shard.contig, pos + 1, end, ctx->reference->path.c_str()));
  reference_.resize(n);
  for (const VCFCache::Event* ev : events_) {
    if (ev->pos < s) continue;  // handled in the step of its start
    try {
      processRecord(*ev);
    } catch (const Exception& x) {
      throw InvalidArgument(ERROR_MESSAGE("%s: %s: %s", tn_->name.c_str(), tn_->inputVcf.c_str(), bareMessage(x)));
    }
  }
}

void TNFilterAlgo::Engine::processRecord(const VCFCache::Event& ev) {
  VCFRecord& record = record_;
  // A record whose filter values were kept is filled without its sample
  // columns: the annotations and the line written read INFO alone.
  static const std::vector<std::string> kNoSamples;
  const bool kept = valuesKept(uint32_t(ev.pos));
  filler_.fill(record, ev, kept ? kNoSamples : tn_->header.getSamples());
  const size_t n = record.alts.size();
  // Every filter keeps its entry from record to record; an empty list is no
  // opinion, to the combination and the models alike.
  if (slots_.size() != filters_.size()) {
    predictions_.clear();
    slots_.clear();
    for (const TNFilter* f : filters_) slots_.push_back(&predictions_[f]);
  }
  // Passes that feed the models give each record to the engine's own
  // filters' accumulate next.
  const bool feeding = learning_ && tn_->gathering;
  if (!takeValues(uint32_t(record.pos))) {
    for (size_t i = 0; i < filters_.size(); ++i) {
      std::vector<double>& v = *slots_[i];
      v = feeding ? filters_[i]->predictToLearn(record, reference_, windowStart_)
                  : filters_[i]->predict(record, reference_, windowStart_);
      if (v.size() > n) v.resize(n);  // no allele to belong to
    }
  }
  if (keeping_) keepValues(uint32_t(record.pos), n);
  combinePredictions(predictions_, n, combined_, categoryMax_);
  if (learning_) {
    if (tn_->debugProb) {
      std::string rows;
      char cell[64];
      for (size_t j = 0; j < n; ++j) {
        std::snprintf(cell, sizeof cell, "%s,%u", record.contig.c_str(), uint32_t(record.pos));
        rows += cell;
        for (const TNFilter* f : filters_) {
          const auto it = predictions_.find(f);
          std::snprintf(cell, sizeof cell, ",%.10f", it != predictions_.end() && j < it->second.size() ? it->second[j] : 0.0);
          rows += cell;
        }
        std::snprintf(cell, sizeof cell, ",%.10f,%.10f\n", categoryMax_[1][j], categoryMax_[0][j]);
        rows += cell;
      }
      // One write per record keeps the rows of concurrent workers whole.
      std::fwrite(rows.data(), 1, rows.size(), stdout);
    }
    // Only the last learning pass's probabilities choose the threshold; the
    // passes before it feed the models instead.
    if (!tn_->gathering) {
      auto& byPos = probabilities_[record.contig];
      for (double p : combined_) byPos.emplace_back(uint32_t(record.pos), p);
      return;
    }
    for (TNFilter* f : filters_) f->accumulate(record, combined_, categoryMax_, predictions_);
    clustering_->accumulate(record, tn_->tumorSample, categoryMax_[0], categoryMax_[1]);
    return;
  }
  const double t = tn_->thresholdState.clamped();
  // Value counts of the INFO keys before the filters annotate; map nodes
  // stay where they are, so a key is known again by its address.
  before_.clear();
  for (const auto& [key, values] : record.info) before_.emplace_back(&key, values.size());
  for (const auto& [f, values] : predictions_) f->annotate(record, values, t);
  std::vector<bool> symbolic;
  for (const Allele& a : record.alts) symbolic.push_back(isSymbolicAllele(a.bases, a.length));
  const TNFilterDecision d = decideFilters(symbolic, predictions_, t);
  std::vector<std::pair<std::string, std::vector<std::string>>> additions;
  // An empty status list (no ALT allele, or one no filter judged) is
  // written as VCF's missing value, not as an empty text.
  additions.push_back({"AS_FilterStatus", {d.alleleStatus.empty() ? "." : d.alleleStatus}});
  for (const auto& [key, values] : record.info) {
    const auto old = std::find_if(before_.begin(), before_.end(), [&](const auto& b) { return b.first == &key; });
    const size_t had = old == before_.end() ? 0 : old->second;
    if (values.size() > had || old == before_.end())
      additions.push_back({key, std::vector<std::string>(values.begin() + long(had), values.end())});
  }
  line_.clear();
  for (int i = 0; ev.hasColumn(i); ++i) {
    if (i) line_ += '\t';
    if (i == 6) {
      for (size_t k = 0; k < d.filters.size(); ++k) line_ += (k ? ";" : "") + d.filters[k];
    } else if (i == 7) {
      line_ += extendInfo(ev.column(7), additions);
    } else {
      line_ += ev.column(i);
    }
  }
  line_ += '\n';
  VCFWriter::RecordScope(*writer_, ev.pos, ev.end).printf("%s", line_.c_str());
  statistics_.count(predictions_, combined_, t);
}

void TNFilterAlgo::Engine::keepValues(uint32_t pos, size_t altCount) {
  if (altCount > UINT8_MAX) {
    keeping_->complete = false;
    keeping_ = nullptr;
    return;
  }
  keeping_->positions.push_back(pos);
  for (const std::vector<double>* v : slots_) {
    keeping_->counts.push_back(uint8_t(v->size()));
    keeping_->values.insert(keeping_->values.end(), v->begin(), v->end());
  }
}

// True when the shard's records have matched its chunks' so far (the same
// records in the same order) and the next kept record is at `pos`; a chunk
// whose records are all taken gives way to the next.
bool TNFilterAlgo::Engine::valuesKept(uint32_t pos) {
  while (taking_ && takenRecords_ >= taking_->positions.size()) {
    taking_ = ++shardChunk_ < shardChunks_.size() ? shardChunks_[shardChunk_] : nullptr;
    takenRecords_ = takenValues_ = 0;
  }
  return taking_ && taking_->positions[takenRecords_] == pos;
}

// The kept values of the record at `pos`, while the shard's records match
// its chunks'.
bool TNFilterAlgo::Engine::takeValues(uint32_t pos) {
  if (!valuesKept(pos)) {
    taking_ = nullptr;
    return false;
  }
  const uint8_t* counts = taking_->counts.data() + takenRecords_ * slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    const double* v = taking_->values.data() + takenValues_;
    slots_[i]->assign(v, v + counts[i]);
    takenValues_ += counts[i];
  }
  ++takenRecords_;
  return true;
}

Algo::Result* TNFilterAlgo::Engine::done() {
  keeping_ = nullptr;
  if (learning_) return nullptr;
  // Each chunk serves one shard; its memory goes as the shard is done.
  for (StoredChunk* chunk : shardChunks_) {
    std::vector<uint32_t>().swap(chunk->positions);
    std::vector<uint8_t>().swap(chunk->counts);
    std::vector<double>().swap(chunk->values);
    chunk->complete = false;
  }
  shardChunks_.clear();
  taking_ = nullptr;
  auto* r = new Result;
  r->tempPath = tempPath_;
  r->statistics = std::move(statistics_);
  statistics_ = TNFilterStats();
  writer_->endContig(*r);
  writer_->close();
  return r;
}
