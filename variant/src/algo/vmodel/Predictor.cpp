// Scoring one batch of records and rewriting the records of its window.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "algo/vmodel/DNAModelApply.h"
#include "base/error.h"
#include "base/stringcodec.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The sign bit of `flags`, so it cannot clash with bit 1 (the non-reference mark) and is tested
// with '&'.
constexpr int32_t kDebugFlag = INT32_MIN;

// The first index of the largest value: a later value wins only when
// strictly greater.
int argmax(const double* v, int n) {
  // On a tie the first index wins: for {0.4, 0.4, 0.2} the result is 0.
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// One model's rows of a batch and the scored record each row belongs to.
struct Matrix {
  // Rows are laid end to end, one model row after another. `owners[i]` is the index in `scored`
  // that row i belongs to.
  std::vector<double> values;
  std::vector<int32_t> owners;
};

}  // namespace

// Only pointers to name, header and model are kept, so all three must outlive the predictor.
DNAModelApply::Predictor::Predictor(const std::string& name, const VCFHeader& header, const Model& model)
    : name_(&name),
      header_(&header),
      model_(&model),
      snpBooster_(LightGbmBooster::fromModelText(model.snpModelText, name + ": SNP model", true)),
      indelBooster_(LightGbmBooster::fromModelText(model.indelModelText, name + ": INDEL model", true)) {}

bool DNAModelApply::Predictor::debugSelected(const VCFRecord& rec) const {
  // A debug level of zero or less turns off selection even when debugAll or regions are set.
  if (model_->debugLevel <= 0) return false;
  if (model_->debugAll) return true;
  for (const Model::DebugRegion& r : model_->debugRegions)
    if (r.contig == rec.contig && int64_t(r.start) < rec.end && rec.pos < int64_t(r.end)) return true;
  return false;
}

std::string DNAModelApply::Predictor::rowText(const DNAModelData::Datum& d) const {
  std::ostringstream s;
  s << d.label;
  const std::array<double, DNAModelData::kFeatureCount> values = model_->modelData.featureValues(d);
  // Writes the label, then a ",name=value" pair for each feature column of the datum's type.
  for (const DNAModelData::FeatureColumn& c : model_->modelData.featureList(d)) s << "," << c.name << "=" << values[size_t(c.index)];
  return s.str();
}

void DNAModelApply::Predictor::predict(const std::string& contig, uint32_t start, uint32_t end,
                                       const std::vector<const VCFCache::Event*>& events,
                                       std::vector<ScoredRecord>& scored) {
  scored.clear();
  if (events.empty()) return;
  const DNAModelData& enc = model_->modelData;
  std::vector<DNAModelData::Datum> data;
  data.reserve(events.size());
  scored.reserve(events.size());
  // `records_` is rebuilt on every call, and `recordsFresh_` lets the next write reuse it instead
  // of parsing the lines again.
  records_.clear();
  recordsFresh_ = true;
  VCFRecord rec;
  for (size_t i = 0; i < events.size(); ++i) {
    const VCFCache::Event& ev = *events[i];
    // Records ending their context before the window are dropped. The 64-bit sum cannot wrap near
    // the top of the position range.
    if (uint64_t(ev.pos) + kContext < start) continue;
    rec.assign(ev, *header_);
    DNAModelData::Datum d;
    d.clearTexts();
    enc.computeDatum(rec, *header_, d);
    if (d.gtAlleles != model_->ploidy)
      throw RuntimeError(ERROR_MESSAGE("%s: Inconsistent ploidy at %s:%u", name_->c_str(), ev.column(0), ev.pos + 1));
    // Only records starting inside [start, end) are scored and written. The others only feed the
    // context features.
    if (start <= ev.pos && ev.pos < end) {
      ScoredRecord r;
      r.event = int32_t(i);
      // Holds the datum's index in `data` for now, or -1 when there is none. The first loop below
      // replaces it with the packed allele pair.
      r.alleles = d.type != DNAModelData::kNoDatum ? int32_t(data.size()) : -1;
      r.flags = d.hasNonRef ? 1 : 0;
      if (debugSelected(rec)) r.flags |= kDebugFlag;
      scored.push_back(r);
      // Kept for the rewrite, which would otherwise parse the line again.
      records_.push_back(std::move(rec));
    }
    // Context records are kept in `data` too, so `addContextFeatures` sees their neighbours. Both
    // calls below need the full batch before any row is finalized.
    if (d.type != DNAModelData::kNoDatum) data.push_back(std::move(d));
  }
  DNAModelData::setHasDb(data, model_->headerHasDb);
  enc.addContextFeatures(data);

  Matrix snp, indel;
  std::vector<double> row;
  for (size_t k = 0; k < scored.size(); ++k) {
    ScoredRecord& r = scored[k];
    if (r.alleles < 0) continue;
    DNAModelData::Datum& d = data[size_t(r.alleles)];
    // Packs the two ALT indices as alt1 * 65536 + alt2, e.g. 1 and 2 give 65538. `rewrite` splits
    // the value again with / and %.
    r.alleles = d.alt1 * 65536 + d.alt2;
    for (int pass = 0; pass < 2; ++pass) {
      // The second pass is the call with its two ALT alleles exchanged.
      if (pass == 1 && !enc.mirrorRecord(d)) break;
      enc.finalizeDatum(d);
      Matrix& m = d.type == DNAModelData::kSnp ? snp : indel;
      enc.modelRow(d, row);
      m.values.insert(m.values.end(), row.begin(), row.end());
      m.owners.push_back(int32_t(k));
      if (r.flags & kDebugFlag)
        std::fprintf(stderr, "Event %d/%d %s:%d %d/%d %s\n", r.event, pass, contig.c_str(), d.pos + 1, d.alt1, d.alt2,
                     rowText(d).c_str());
    }
  }
  std::vector<double> out;
  for (auto [m, booster] : {std::pair{&snp, &snpBooster_}, std::pair{&indel, &indelBooster_}}) {
    if (m->owners.empty()) continue;
    const int32_t rows = int32_t(m->owners.size());
    // Columns per row = values / rows. The booster returns four scores per row, read at out[i *
    // 4].
    booster->predict(m->values.data(), rows, int32_t(m->values.size() / size_t(rows)), out);
    for (int32_t i = 0; i < rows; ++i) addPrediction(scored[size_t(m->owners[size_t(i)])], &out[size_t(i) * 4]);
  }
}

void DNAModelApply::Predictor::addPrediction(ScoredRecord& r, const double s[4]) const {
  if (r.flags & kDebugFlag)
    std::fprintf(stderr, "Pred %d/%d %f,%f,%f,%f\n", r.event, r.predictions, s[0], s[1], s[2], s[3]);
  if (r.predictions == 0) {
    // The six classes are the genotypes over the slots {0, u, t} in the order 0/0, 0/u, u/u, 0/t,
    // u/t, t/t. The first row's four scores fill classes 0, 1, 2 and 4, and the rest stay 0.
    const double p[6] = {s[0], s[1], s[2], 0, s[3], 0};
    std::copy(p, p + 6, r.probabilities);
    r.genotypeClass = int16_t(argmax(p, 6));
  } else {
    // The mirrored row names the alleles the other way round: its "one
    // copy" is one copy of the second allele, its "two copies" two of it.
    const double v[6] = {s[0], 0, 0, s[1], s[3], s[2]};
    const int m = argmax(v, 6);
    const int c = r.genotypeClass;
    // When both rows pick class 0, the record is rejected with probability 1.
    if (m == 0 && c == 0) {
      const double reject[6] = {1, 0, 0, 0, 0, 0};
      std::copy(reject, reject + 6, r.probabilities);
    } else if ((c == 0 && m > 0) || (m > 0 && c > 0 && r.probabilities[0] > v[0])) {
      std::copy(v, v + 6, r.probabilities);
      r.genotypeClass = int16_t(m);
    }
  }
  ++r.predictions;
}

namespace {

// GT of genotype class g > 0 over the allele slots {0, u, t}; unchanged
// (false) when a slot names no allele of the record.
bool classGenotype(int g, int ploidy, int u, int t, int alleleCount, std::string& gt) {
  const int slot[3] = {0, u, t};
  if (ploidy == 1) {
    // A haploid class is a slot index directly, 0 to 2.
    if (g > 2 || slot[g] >= alleleCount) return false;
    gt = std::to_string(slot[g]);
    return true;
  }
  // Diploid classes follow the six-class order used in `addPrediction`.
  static const int pairs[6][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}};
  const int a = slot[pairs[g][0]], b = slot[pairs[g][1]];
  if (a >= alleleCount || b >= alleleCount) return false;
  gt = std::to_string(a) + "/" + std::to_string(b);
  return true;
}

}  // namespace

void DNAModelApply::Predictor::rewrite(const ScoredRecord& r, VCFRecord& rec) const {
  // `at` throws when the header has no sample.
  const std::string& sample = header_->samples.at(0);
  const int ploidy = model_->ploidy;
  char text[32];
  const int alleleCount = int(rec.alts.size()) + 1;
  const int u = r.alleles / 65536, t = r.alleles % 65536;
  int g = r.predictions > 0 ? r.genotypeClass : -1;
  auto& fields = rec.sampleData[sample];
  std::string gt;
  if (model_->gvcfInput) {
    if (g < 0) return;
    // The number of genotypes: 3 alleles give 6 for a diploid and 3 for a haploid.
    const int G = ploidy == 1 ? alleleCount : alleleCount * (alleleCount + 1) / 2;
    std::vector<double> gl(size_t(G), 0.0);
    // Classes over a slot that names no allele have no genotype here.
    auto put = [&](int index, double p) {
      if (index < G) gl[size_t(index)] = p;
    };
    const double* p = r.probabilities;
    if (ploidy == 1) {
      put(0, p[0]);
      put(u, p[1]);
      put(t, p[2]);
    } else {
      // The usual VCF genotype order b(b+1)/2 + a: (0,0)→0, (0,1)→1, (1,1)→2, (1,2)→4.
      auto index = [](int a, int b) { return b * (b + 1) / 2 + a; };
      put(0, p[0]);
      put(index(0, u), p[1]);
      put(index(u, u), p[2]);
      put(index(0, t), p[3]);
      put(index(u, t), p[4]);
      put(index(t, t), p[5]);
    }
    VCFRecord::ValueList& ml = fields["ML"];
    ml.clear();
    for (double v : gl) {
      // Rounds to three decimals before printing, e.g. 0.12345 becomes 0.123.
      std::snprintf(text, sizeof text, "%.3g", std::round(v * 1000) * 0.001);
      ml.emplace_back(text);
    }
    if (u == alleleCount && t == alleleCount) g = 0;
    if (g == 0) fields["GT"] = {ploidy == 1 ? "0" : "0/0"};
    else if (classGenotype(g, ploidy, u, t, alleleCount, gt)) fields["GT"] = {gt};
    return;
  }
  // Written as ML_PROB; a record that was never scored gets 0.
  const double reject = r.predictions > 0 ? r.probabilities[0] : 0;
  auto it = fields.find("GT");
  const std::string gtText = it == fields.end() ? std::string() : joinStrings(it->second, ',');
  // A two-allele GT judged on one row only, or a two-row call whose GT is
  // not two alleles, keeps its GT and its filters.
  if ((gtText != "1/2" && r.predictions == 2) || (gtText == "1/2" && g > 0 && r.predictions == 1)) g = -1;
  if (g == 0) {
    // A record that fails a filter no longer passes them all.
    rec.filters.erase("PASS");
    rec.filters.insert("MLrejected");
  }
  std::snprintf(text, sizeof text, "%.2f", reject);
  rec.info["ML_PROB"] = {text};
  // The GT changes only for an accepted class whose slots all name alleles of the record.
  if (g > 0 && classGenotype(g, ploidy, u, t, alleleCount, gt)) fields["GT"] = {gt};
}

VCFRecord& DNAModelApply::Predictor::batchRecord(const std::vector<const VCFCache::Event*>& events,
                                                 const std::vector<ScoredRecord>& scored, size_t k,
                                                 VCFRecord& spare) const {
  // The records of the last predict, when this write follows it.
  if (recordsFresh_ && records_.size() == scored.size()) return records_[k];
  // Without reusable records, the line is parsed again into `spare`.
  spare.assign(*events[size_t(scored[k].event)], *header_);
  return spare;
}

void DNAModelApply::Predictor::writeRecords(VCFWriter* writer, const std::vector<const VCFCache::Event*>& events,
                                            const std::vector<ScoredRecord>& scored) const {
  VCFRecord spare;
  for (size_t k = 0; k < scored.size(); ++k) {
    VCFRecord& rec = batchRecord(events, scored, k, spare);
    rewrite(scored[k], rec);
    rec.print(writer->out, &header_->samples);
    // Registers the record's span with the writer's index queue.
    writer->queue.add(uint32_t(rec.pos), uint32_t(rec.end));
  }
  // Records are rewritten in place, so a second write must not reuse them.
  recordsFresh_ = false;
  writer->checkOutput();
}

void DNAModelApply::Predictor::formatRecords(const std::vector<const VCFCache::Event*>& events,
                                             const std::vector<ScoredRecord>& scored, std::string& text,
                                             std::vector<LineSpan>& spans) const {
  MallocIOHandle out;
  VCFRecord spare;
  spans.clear();
  size_t from = 0;
  for (size_t k = 0; k < scored.size(); ++k) {
    VCFRecord& rec = batchRecord(events, scored, k, spare);
    rewrite(scored[k], rec);
    rec.print(&out, &header_->samples);
    // Each span holds the bytes printed for this record alone, together with its start and end.
    spans.push_back({uint32_t(out.position() - from), uint32_t(rec.pos), uint32_t(rec.end)});
    from = out.position();
  }
  recordsFresh_ = false;
  // Write errors are checked once, after all records have been printed.
  if (out.errorCode() != 0)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to format records: %s", name_->c_str(), out.errorText()));
  text.assign(reinterpret_cast<const char*>(out.data()), out.position());
}
