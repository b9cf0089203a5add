// The engine of DNAModelTrain: per step, every call of each training VCF in
// the step's window is labelled (by its INFO LABEL, or against the paired
// truth VCF), encoded, given its context among the window's calls, and the
// labelled calls inside the step are written as rows of the shard's row
// files.  merge appends the shard files to the run's in shard order.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/vmodel/DNAModelTrain.h"
#include "base/error.h"
#include "readdata/bam/Contig.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Neighbours up to this far from a step count in its calls' context.
constexpr uint32_t kContextReach = 1000;

// Joins the values with commas and returns `missing` only when the list pointer is null; an empty
// list gives an empty string.
std::string joined(const VCFRecord::ValueList* values, const char* missing) {
  if (!values) return missing;
  std::string out;
  for (size_t i = 0; i < values->size(); ++i) out += (i ? "," : "") + (*values)[i];
  return out;
}

// FORMAT key of sample s of a record ("missing" when absent).
std::string sampleValue(const VCFRecord& record, const VCFHeader& header, size_t s, const char* key,
                        const char* missing) {
  // Sample `s` is an index into the header's sample list, so a truth VCF's sample 1 is its second
  // column. An index past the list, a sample without data or an absent key all yield `missing`.
  const auto& samples = header.getSamples();
  if (s >= samples.size()) return missing;
  auto it = record.sampleData.find(samples[s]);
  if (it == record.sampleData.end()) return missing;
  auto v = it->second.find(key);
  return v == it->second.end() ? std::string(missing) : joined(&v->second, missing);
}

// One event of the merged stream that comparisonMode walks, tagged with the file it came from.
struct Entry {
  int kind;  // 0 truth record, 1 call
  const VCFCacheEvent* event;
};

// Orders by position, then end, then kind, then the text of column 4. Truth therefore comes before
// a call with the same position and end, so it is already pending when that call is reached.
// stable_sort keeps the reader order of full ties.
bool eventLess(const Entry& a, const Entry& b) {
  if (a.event->pos != b.event->pos) return a.event->pos < b.event->pos;
  if (a.event->end != b.event->end) return a.event->end < b.event->end;
  if (a.kind != b.kind) return a.kind < b.kind;
  return std::strcmp(a.event->column(4), b.event->column(4)) < 0;
}

// "%g" keeps six significant digits, so a written feature can differ from the encoder's double.
void appendText(std::string& out, double v) {
  char buf[32];
  // One spelling of NaN whatever its sign bit, for the row reader.
  if (std::isnan(v)) std::snprintf(buf, sizeof buf, "nan");
  else std::snprintf(buf, sizeof buf, "%g", v);
  out += buf;
}

}  // namespace

namespace dnamodeltrain {

// Walks one allele number and one separator at a time. For "0/1" it counts allele 0, moves to
// index 2 and counts allele 1. For "./1" the '.' skips two characters and only allele 1 is
// counted. Multi-digit numbers advance by their parsed length.
void addGenotypeCounts(const std::string& gt, std::vector<int>& counts) {
  for (size_t at = 0; at < gt.size();) {
    if (gt[at] == '.') {
      at += 2;
      continue;
    }
    const char* start = gt.c_str() + at;
    char* end = nullptr;
    long k = std::strtol(start, &end, 10);
    // An allele number the record does not have is no allele of it.
    if (end != start && k >= 0 && size_t(k) < counts.size()) ++counts[size_t(k)];
    at += size_t(end - start) + 1;
  }
}

// The first test requires REF and ALT to change length by the same amount in the call and in the
// truth. Example: call A>AT and truth AC>ATC give 1+3 == 2+2. The shared prefix "AT" matches, and
// the truth ALT's extra "C" equals the truth REF past the call REF's length, so the result is
// true. When the ALTs have equal length, the ALT texts alone decide.
bool allelesMatch(const std::string& rc, const std::string& ac, const std::string& rt, const std::string& at) {
  if (at.size() + rc.size() != ac.size() + rt.size()) return false;
  const size_t common = std::min(ac.size(), at.size());
  if (ac.compare(0, common, at, 0, common) != 0) return false;
  if (ac.size() < at.size()) return rc.size() <= rt.size() && at.compare(ac.size(), std::string::npos, rt, rc.size()) == 0;
  if (ac.size() > at.size()) return rt.size() <= rc.size() && ac.compare(at.size(), std::string::npos, rc, rt.size()) == 0;
  return true;
}

// The label is printed as an integer. The values follow in featureList order, each looked up by
// its column index in featureValues.
std::string formatRow(const DNAModelData& encoder, const DNAModelData::Datum& d) {
  std::string out = std::to_string(d.label);
  const auto values = encoder.featureValues(d);
  for (const auto& column : encoder.featureList(d)) {
    out += ',';
    appendText(out, values[size_t(column.index)]);
  }
  return out;
}

}  // namespace dnamodeltrain

using namespace dnamodeltrain;

// Each engine reads through its own copies of the run's VCF caches. It writes to its own twelve
// shard files, which merge later appends to the run's files.
class DNAModelTrain::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, DNAModelTrain* train) : Algo::Engine(ctx, train), params(train) {
    for (VCFCache* c : train->truthCaches) truthReaders.push_back(new VCFCache(*c));
    for (VCFCache* c : train->vcfCaches) vcfReaders.push_back(new VCFCache(*c));
  }
  // The streams are still open here only if done was not reached, because closeRowFile nulls each
  // one it closes.
  ~Engine() override {
    for (VCFCache* c : truthReaders) delete c;
    for (VCFCache* c : vcfReaders) delete c;
    for (FILE* f : streams)
      if (f) std::fclose(f);
  }

  void begin() override;
  void exec(int32_t start, int32_t end) override;
  Algo::Result* done() override;

 private:
  void labelMode(size_t i, uint32_t from, uint32_t to, std::vector<DNAModelData::Datum>& data);
  void comparisonMode(size_t i, uint32_t from, uint32_t to, std::vector<DNAModelData::Datum>& data);
  void writeRows(std::vector<DNAModelData::Datum>& data, int32_t start, int32_t end, float weight);
  void write(size_t file, const std::string& line);

  DNAModelTrain* params;
  std::string shardBase;
  std::array<std::string, kRowFileCount> paths;
  std::array<FILE*, kRowFileCount> streams = {};
  std::vector<VCFCache*> truthReaders;
  std::vector<VCFCache*> vcfReaders;
  std::vector<const VCFCacheEvent*> events;
  std::vector<const VCFCacheEvent*> truthEvents;
  VCFRecord record, truthRecord;
};

Algo::Engine* DNAModelTrain::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// Points every reader at the shard's contig. Then it creates a temporary base next to the output
// path and the twelve row files derived from that base.
void DNAModelTrain::Engine::begin() {
  Algo::Engine::begin();
  for (VCFCache* c : vcfReaders) c->setContig(ctx->shard.contig);
  for (VCFCache* c : truthReaders) c->setContig(ctx->shard.contig);
  shardBase = tempfile(params->outputPath, 0);
  paths = rowFileNames(shardBase);
  for (size_t i = 0; i < paths.size(); ++i) {
    streams[i] = openForWriting(paths[i], "w", true);
    if (!streams[i])
      throw RuntimeError(params->name + ": failed to create output file " + paths[i] + ": " + std::strerror(errno));
  }
}

// Calls are loaded kContextReach beyond both ends of the step so that calls near the edges get
// their neighbour features. For a step of 500–2000 the window is 0–3000, because the start is
// clamped at zero. writeRows then keeps only the calls inside [start, end).
void DNAModelTrain::Engine::exec(int32_t start, int32_t end) {
  lo = end;
  const uint32_t from = uint32_t(start) > kContextReach ? uint32_t(start) - kContextReach : 0;
  const uint32_t to = uint32_t(end) + kContextReach;
  std::vector<DNAModelData::Datum> data;
  for (size_t i = 0; i < vcfReaders.size(); ++i) {
    data.clear();
    // Without truth files, each call's label comes from its INFO field; otherwise it comes from
    // the paired truth VCF at the same index.
    if (truthReaders.empty()) labelMode(i, from, to, data);
    else comparisonMode(i, from, to, data);
    DNAModelData::setHasDb(data, params->vcfHasDb[i]);
    params->modelData.addContextFeatures(data);
    writeRows(data, start, end, params->weights[i]);
  }
}

// Events that start before the window are skipped. A call whose LABEL is absent or not numeric
// keeps label -1, so it serves only as a neighbour.
void DNAModelTrain::Engine::labelMode(size_t i, uint32_t from, uint32_t to, std::vector<DNAModelData::Datum>& data) {
  const VCFHeader& header = params->vcfHeaders[i];
  events.clear();
  vcfReaders[i]->load(from, to);
  vcfReaders[i]->get(from, to, events);
  for (const VCFCacheEvent* e : events) {
    if (e->pos < from) continue;
    record.assign(*e, header);
    DNAModelData::Datum d;
    params->modelData.computeDatum(record, header, d);
    // Scoring never sees a call without features: it is neither a row nor
    // a neighbour.
    if (d.type == DNAModelData::kNoDatum) continue;
    auto label = record.info.find("LABEL");
    d.label = -1;
    if (label != record.info.end() && !label->second.empty()) {
      const char* text = label->second[0].c_str();
      char* stop = nullptr;
      long v = std::strtol(text, &stop, 10);
      if (stop != text) d.label = int(v);
    }
    data.push_back(std::move(d));
  }
}

// Truth records at the current position gather in `pending`. A call counts only if some truth
// record shares its position. A call without one is neither a row nor a neighbour.
void DNAModelTrain::Engine::comparisonMode(size_t i, uint32_t from, uint32_t to,
                                           std::vector<DNAModelData::Datum>& data) {
  const VCFHeader& header = params->vcfHeaders[i];
  const VCFHeader& truthHeader = params->truthHeaders[i];
  truthEvents.clear();
  events.clear();
  truthReaders[i]->load(from, to);
  truthReaders[i]->get(from, to, truthEvents);
  vcfReaders[i]->load(from, to);
  vcfReaders[i]->get(from, to, events);
  std::vector<Entry> entries;
  for (const VCFCacheEvent* e : truthEvents) entries.push_back({0, e});
  for (const VCFCacheEvent* e : events) entries.push_back({1, e});
  std::stable_sort(entries.begin(), entries.end(), eventLess);

  std::vector<const VCFCacheEvent*> pending;
  for (const Entry& entry : entries) {
    if (entry.event->pos < from) continue;
    // Every pending record shares one position, so a later entry makes all of them stale.
    if (!pending.empty() && pending.front()->pos < entry.event->pos) pending.clear();
    if (entry.kind == 0) {
      pending.push_back(entry.event);
      continue;
    }
    if (pending.empty()) continue;
    record.assign(*entry.event, header);
    const std::string callRef = VCFRecord::alleleText(record.ref);
    std::vector<std::string> callAlts;
    for (const Allele& a : record.alts) callAlts.push_back(VCFRecord::alleleText(a));
    std::vector<int> counts(callAlts.size() + 1, 0);
    int matched = 0, unmatched = 0;
    bool tp = false;
    for (const VCFCacheEvent* t : pending) {
      truthRecord.assign(*t, truthHeader);
      // The BD value of the truth's second sample decides. TP takes the call's own genotype. FP
      // adds the truth genotype's counts to every call ALT that matches a truth ALT. Any other
      // value is ignored.
      const std::string decision = sampleValue(truthRecord, truthHeader, 1, "BD", ".");
      if (decision == "TP") {
        tp = true;
        break;
      }
      if (decision != "FP") continue;
      std::vector<int> truthCounts(truthRecord.alts.size() + 1, 0);
      addGenotypeCounts(sampleValue(truthRecord, truthHeader, 0, "GT", "."), truthCounts);
      const std::string truthRef = VCFRecord::alleleText(truthRecord.ref);
      for (size_t t2 = 0; t2 < truthRecord.alts.size(); ++t2) {
        const std::string truthAlt = VCFRecord::alleleText(truthRecord.alts[t2]);
        bool any = false;
        for (size_t c = 0; c < callAlts.size(); ++c) {
          if (!allelesMatch(callRef, callAlts[c], truthRef, truthAlt)) continue;
          counts[c + 1] += truthCounts[t2 + 1];
          any = true;
        }
        // `unmatched` counts only truth ALTs that appear in the truth genotype and match no call
        // ALT. Any such ALT leaves the call unlabelled.
        if (any) ++matched;
        else if (truthCounts[t2 + 1] != 0) ++unmatched;
      }
    }
    if (tp) {
      addGenotypeCounts(sampleValue(record, header, 0, "GT", "."), counts);
      matched = 1;
      unmatched = 0;
    }
    DNAModelData::Datum d;
    params->modelData.computeDatum(record, header, d);
    if (d.type == DNAModelData::kNoDatum) continue;
    d.label = -1;
    if (unmatched == 0 && matched > 0) {
      // With one ALT, the label is that allele's count: 0/1 gives 1 and 1/1 gives 2.
      if (callAlts.size() == 1) {
        d.label = counts[1];
      } else if (callAlts.size() == 2) {
        // One copy of each ALT gives 3. Otherwise, with c1=0, c2=2 and gtAlleles 2, the label is
        // c1 = 0 and the mirrored row's label is c2 = 2. With gtAlleles at most 1, both labels are
        // c1+c2. The continue stops d, already moved, from being pushed twice.
        const int c1 = counts[1], c2 = counts[2], g = d.gtAlleles;
        d.label = c1 == 1 && c2 == 1 ? 3 : g <= 1 ? c1 + c2 : c1;
        DNAModelData::Datum mirrored = d;
        data.push_back(std::move(d));
        if (params->modelData.mirrorRecord(mirrored)) {
          mirrored.label = c1 == 1 && c2 == 1 ? 3 : g >= 2 ? c2 : c1 + c2;
          data.push_back(std::move(mirrored));
        }
        continue;
      }
    }
    data.push_back(std::move(d));
  }
}

// Each line is followed by a newline, so a row file and its weight file stay line-for-line
// parallel.
void DNAModelTrain::Engine::write(size_t file, const std::string& line) {
  FILE* f = streams[file];
  if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fputc('\n', f) == EOF)
    throw RuntimeError(params->name + ": Failed to write to file " + paths[file] + ": " + std::strerror(errno));
}

// The holdout contig makes up the whole test set. Elsewhere, positions whose last two digits are
// 80–99 go to validation: 1285 gives 85 and is validated. The file index is 0 for SNPs and 6
// otherwise, plus twice the set. The weight goes in the next file.
void DNAModelTrain::Engine::writeRows(std::vector<DNAModelData::Datum>& data, int32_t start, int32_t end,
                                      float weight) {
  const bool testSet = !params->holdout.empty() && ctx->shard.contig && params->holdout == ctx->shard.contig;
  char weightText[32];
  std::snprintf(weightText, sizeof weightText, "%g", double(weight));
  for (DNAModelData::Datum& d : data) {
    // Rows from the context margins and unlabelled calls are dropped here, after they have served
    // as neighbours; only kept rows are finalized.
    if (d.pos < start || d.pos >= end || d.label < 0) continue;
    params->modelData.finalizeDatum(d);
    const size_t set = testSet ? 2 : d.pos % 100 >= 80 ? 1 : 0;
    const size_t file = (d.type == DNAModelData::kSnp ? 0 : 6) + set * 2;
    write(file, formatRow(params->modelData, d));
    write(file + 1, weightText);
  }
}

// Every stream is closed before the paths are handed over, so that merge reads complete files.
Algo::Result* DNAModelTrain::Engine::done() {
  for (size_t i = 0; i < streams.size(); ++i)
    closeRowFile(streams[i], params->name + ": Failed to write to file ", paths[i]);
  auto* r = new Result;
  r->shardBase = shardBase;
  r->paths = paths;
  return r;
}

// Takes ownership of the shard's result. It appends each shard file's bytes to the run's file of
// the same index, then deletes the shard files and their base.
void DNAModelTrain::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> shard(static_cast<Result*>(result));
  char block[4096];
  for (int i = 0; i < kRowFileCount; ++i) {
    const std::string& path = shard->paths[size_t(i)];
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) throw RuntimeError(name + ": Failed to open tmp file " + path + ": " + std::strerror(errno));
    for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) {
      if (std::fwrite(block, 1, n, rowFiles[size_t(i)]) != n) {
        // errno is kept before fclose, which could change it.
        const int e = errno;
        std::fclose(in);
        throw RuntimeError(name + ": Failed to write to file " + rowPaths[size_t(i)] + ": " + std::strerror(e));
      }
    }
    // The read error is taken before fclose, because ferror cannot be asked once the stream is
    // closed.
    const bool readFailed = std::ferror(in);
    if (std::fclose(in) != 0 || readFailed)
      throw RuntimeError(name + ": Failed to close file " + path + ": " + std::strerror(errno));
    removeTempFile(path);
  }
  removeTempFile(shard->shardBase);
}
