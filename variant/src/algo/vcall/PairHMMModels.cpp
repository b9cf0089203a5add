/*
 * Turns a clipped read into per-position base, insertion and deletion qualities for a pair-HMM
 * engine and adjusts the engine's likelihoods afterwards. HaploModel derives gap qualities from
 * the read's quality tags, optionally capped by a gap model that looks at the tandem repeat after
 * each position, then clamps them; it also floors each haplotype's log10 likelihood below the best
 * one. TumorNormalModel keeps two HaploModels and sends each read to one by its read group's
 * sample, splitting prefixed parameters between them. IndelModel builds gap qualities from
 * homopolymer run lengths when the read lacks the tags. The PairHMM factories wrap each model.
 */
#include "algo/vcall/PairHMMModels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "readdata/bam/MergedBamHeader.h"

namespace {

// Lowest insertion, deletion and (when under baseQualThresh) base quality HaploModel hands to the
// engine; IndelModel does not apply it.
constexpr uint8_t kQualityFloor = 6;

// Reads one key into member; a rejected value is reported on its own line
// and leaves the member as it was.
template <typename T, typename Reader>
bool readParam(const PairHMM::ParamMap& params, const char* key, T& member, Reader reader) {
  // Only domain_error and out_of_range are caught here; any other exception from the reader
  // propagates to the caller.
  try {
    member = reader(params, key, member);
    return true;
  } catch (const std::domain_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::out_of_range& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  // The message is already printed, so callers only fold this flag into their overall result.
  return false;
}

// A quality text byte (Phred + 33) as the 7-bit value an engine takes.
uint8_t textQual(char c) { return static_cast<uint8_t>((static_cast<unsigned char>(c) - 33) & 127); }

// Makes sure the engine's scratch holds `bytes`; the driver sizes it from
// engineBufferSize, so this only grows for a caller that did not.
uint8_t* scratchOf(PairHMM::Engine* engine, size_t bytes) {
  // The buffer only grows; a resize may move it, so pointers from an earlier call must not be
  // kept.
  if (engine->scratch.size() < bytes) engine->scratch.resize(bytes);
  return engine->scratch.data();
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------

void findTandemRepeat(const char* bases, int len, int p, int& unitLen, int& repeatCount) {
  const char* unit = bases + p + 1;
  // Units run from 1 to 8 bases, never longer than what follows p.
  const int maxUnit = std::min(8, len - 1 - p);
  unitLen = 1;
  repeatCount = 1;
  for (int u = 1; u <= maxUnit; ++u) {
    int next = p + 1 + u;
    int count = 1;
    while (next + u <= len && std::memcmp(bases + next, unit, static_cast<size_t>(u)) == 0) {
      ++count;
      next += u;
    }
    // The shortest unit with at least two copies after p wins; if none has, the result stays unit
    // 1, count 1. Example: "ACACAC" at p = 0 tries "C" (next base is A, one copy), then "CA" (two
    // copies at 1 and 3), giving unit 2, count 2; the backward scan starts at -1 and adds nothing.
    if (count >= 2) {
      unitLen = u;
      repeatCount = count;
      break;
    }
  }
  // Copies that end at p continue the same repeat backwards.
  for (int s = p - unitLen + 1; s >= 0 && std::memcmp(bases + s, unit, static_cast<size_t>(unitLen)) == 0;
       s -= unitLen) {
    ++repeatCount;
  }
}

void dumpRead(std::ostream& out, const ReadClip& clip, const uint8_t* baseQuals, const char* insQuals,
              const char* delQuals) {
  // A negative span prints as an empty read.
  const int len = std::max(clip.eoff - clip.soff, 0);
  char head[64];
  std::snprintf(head, sizeof head, "\t%u-%u\t", clip.sloc + 1, clip.eloc);
  // Fields are tab-separated: name (empty if null), sloc + 1 and eloc, bases, base qualities as
  // Phred + 33 text, then the insertion and deletion texts as given.
  std::string line = clip.read->name ? clip.read->name : "";
  line += head;
  if (len > 0) line.append(clip.read->getBases() + clip.soff, static_cast<size_t>(len));
  line += '\t';
  for (int p = 0; p < len; ++p) line += static_cast<char>(baseQuals[p] + 33);
  line += '\t';
  if (len > 0) line.append(insQuals, static_cast<size_t>(len));
  line += '\t';
  if (len > 0) line.append(delQuals, static_cast<size_t>(len));
  line += '\n';
  out << line;  // one write, so lines of different threads do not mix
}

// ---- HaploModel -------------------------------------------------------------

HaploModel::HaploModel(int pcrIndelModel) {
  PairHMM::requirePcrIndelModel(pcrIndelModel);
  // Model 0 leaves gapModel_ empty, so setupRead skips repeat-based capping.
  if (pcrIndelModel != 0) gapModel_ = std::make_unique<OriginalIndelQualModel>(pcrIndelModel);
}

HaploModel::HaploModel(std::unique_ptr<IndelQualModel> gapModel) : gapModel_(std::move(gapModel)) {}

bool HaploModel::setParams(const PairHMM::ParamMap& params) {
  // Every key is read even after a rejection, since &= does not short-circuit; the result is false
  // if any was rejected.
  bool ok = true;
  ok &= readParam(params, "insQualCap", insQualCap, PairHMM::Model::intParam);
  ok &= readParam(params, "delQualCap", delQualCap, PairHMM::Model::intParam);
  ok &= readParam(params, "constantGCP", constantGCP, PairHMM::Model::intParam);
  ok &= readParam(params, "mapQualCap", mapQualCap, PairHMM::Model::intParam);
  ok &= readParam(params, "baseQualThresh", baseQualThresh, PairHMM::Model::intParam);
  ok &= readParam(params, "log10MismapRate", log10MismapRate, PairHMM::Model::doubleParam);
  ok &= readParam(params, "maxErrorRatePerBase", maxErrorRatePerBase, PairHMM::Model::doubleParam);
  ok &= readParam(params, "maxErrorsForRead", maxErrorsForRead, PairHMM::Model::doubleParam);
  ok &= readParam(params, "log10QualPerBase", log10QualPerBase, PairHMM::Model::doubleParam);
  ok &= readParam(params, "filterPoorlyModeledRead", filterPoorlyModeledRead, PairHMM::Model::flagParam);
  ok &= readParam(params, "useSymmetricalCap", useSymmetricalCap, PairHMM::Model::flagParam);
  return ok;
}

void HaploModel::setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  const int len = std::max(clip.eoff - clip.soff, 0);
  const char* bases = clip.read->getBases() + clip.soff;
  // The scratch is split into three len-byte areas: base qualities, insertion text, deletion text.
  uint8_t* scratch = scratchOf(engine, 3 * static_cast<size_t>(len));
  const uint8_t* bq = ReadClip::getQuals(scratch, clip);
  const char* bi = ReadClip::getInsertionQuals(reinterpret_cast<char*>(scratch + len), clip);
  const char* bd = ReadClip::getDeletionQuals(reinterpret_cast<char*>(scratch + 2 * len), clip);
  // A nonzero mapQualCap replaces the read's own mapping quality as the ceiling on base qualities.
  const uint8_t mq = mapQualCap != 0 ? mapQualCap : clip.read->mapq;
  for (int p = 0; p < len; ++p) {
    uint8_t ins = textQual(bi[p]);
    uint8_t del = textQual(bd[p]);
    // The last position has no repeat after it.
    if (p < len - 1 && gapModel_) {
      int unitLen, count;
      findTandemRepeat(bases, len, p, unitLen, count);
      gapModel_->capGapQuals(bases + p + 1, unitLen, count, ins, del);
    }
    // Example: ins 45 with insQualCap 40 gives 40; ins 3 is raised to 6.
    ins = std::max(std::min(ins, insQualCap), kQualityFloor);
    del = std::max(std::min(del, delQualCap), kQualityFloor);
    // Example: base quality 35 with mq 20 gives 20; if baseQualThresh is 25 it then drops to 6.
    uint8_t base = std::min<uint8_t>(mq, bq[p] & 127);
    if (base < baseQualThresh) base = kQualityFloor;
    engine->setReadPosition(len, p, base, ins, del, constantGCP & 127);
  }
  if (debug) dumpRead(std::cerr, clip, bq, bi, bd);
}

void HaploModel::capLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const {
  // With no haplotype counted (nHaps 0, or only the excluded reference), best stays -infinity and
  // the floor changes nothing.
  double best = -std::numeric_limits<double>::infinity();
  for (int h = 0; h < nHaps; ++h) {
    if (h == refIndex && useSymmetricalCap == 0) continue;
    best = std::max(best, row[h]);
  }
  // Example: best -10 and log10MismapRate -4.5 give a floor of -14.5 for every haplotype, the
  // reference included.
  const double floor = best + log10MismapRate;
  for (int h = 0; h < nHaps; ++h) row[h] = std::max(row[h], floor);
  // The reference's floored value counts toward top even when it was left out of best.
  const double top = refIndex >= 0 && refIndex < nHaps ? std::max(best, row[refIndex]) : best;
  const int len = clip.eoff - clip.soff;
  // Example: len 100, maxErrorRatePerBase 0.02, maxErrorsForRead 3 and log10QualPerBase -4 give
  // min(2, 3) * -4 = -8; a top below -8 with the filter on sets row[0] to NaN.
  const double threshold = std::min(std::ceil(len * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
  if (threshold > top && filterPoorlyModeledRead != 0) row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---- TumorNormalModel -------------------------------------------------------

TumorNormalModel::TumorNormalModel(int pcrIndelModel, int32_t normalSample)
    : normalSample(normalSample), tumorModel(pcrIndelModel), normalModel(pcrIndelModel) {
  // The normal model starts with a mapping-quality cap of 60; the tumor model keeps its default.
  normalModel.setParams({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParams(const PairHMM::ParamMap& params) {
  static constexpr std::string_view kNormal = "normal:", kTumor = "tumor:";
  PairHMM::ParamMap tumor, normal;
  for (const auto& [key, value] : params) {
    if (key.starts_with(kNormal)) {
      normal[key.substr(kNormal.size())] = value;
    } else if (key.starts_with(kTumor)) {
      tumor[key.substr(kTumor.size())] = value;
    } else {
      tumor[key] = value;
      normal[key] = value;
    }
  }
  // The && stops at a tumor rejection, so the normal parameters are then not applied.
  return tumorModel.setParams(tumor) && normalModel.setParams(normal);
}

const HaploModel& TumorNormalModel::modelFor(const ReadClip& clip) const {
  const ReadGroupInfo* group = clip.read->readGroup;
  // Reads with no read group, or of any other sample, go to the tumor model.
  return group && group->sampleIndex == normalSample ? normalModel : tumorModel;
}

void TumorNormalModel::setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  modelFor(clip).setupRead(clip, engine, debug);
}

void TumorNormalModel::capLikelihoods(const ReadClip& clip, double* row, int nHaps, int refIndex) const {
  modelFor(clip).capLikelihoods(clip, row, nHaps, refIndex);
}

// ---- IndelModel -------------------------------------------------------------

IndelModel::IndelModel(uint8_t gapOpen, uint8_t gapContinuation) : indelGOP(gapOpen), indelGCP(gapContinuation) {
  buildGapTable();
}

void IndelModel::buildGapTable() {
  // Runs of up to 3 bases keep the gap-open quality; each longer base lowers
  // it by one down to 30, and a run never costs more than a shorter one (a
  // gap-open quality below 30 stays as it is).
  gapTable.assign(20, indelGOP);
  // Example: indelGOP 40 gives 39 for runs of 4, 30 from 13 on; indelGOP 25 gives max(24, 30) =
  // 30, then min(30, 25) keeps 25.
  for (int k = 4; k < 20; ++k) {
    const int lowered = std::max(indelGOP - (k - 3), 30);
    gapTable[k] = static_cast<uint8_t>(std::min<int>(lowered, indelGOP));
  }
}

bool IndelModel::setParams(const PairHMM::ParamMap& params) {
  bool ok = readParam(params, "indelGOP", indelGOP, PairHMM::Model::intParam);
  ok &= readParam(params, "indelGCP", indelGCP, PairHMM::Model::intParam);
  // Rebuilt even when a key was rejected, since a rejected key keeps its old value.
  buildGapTable();
  return ok;
}

void IndelModel::setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
  const int len = std::max(clip.eoff - clip.soff, 0);
  Read& read = *clip.read;
  const char* bases = read.getBases() + clip.soff;
  const uint8_t* quals = read.getQuals() + clip.soff;
  const char* bi = read.getInsertionQuals();
  const char* bd = read.getDeletionQuals();
  const char* ins;
  const char* del;
  // Both tags are needed; with only one, neither is used.
  if (bi && bd) {
    ins = bi + clip.soff;
    del = bd + clip.soff;
  } else {
    // Without both tags, one homopolymer-based text serves both gaps.
    char* text = reinterpret_cast<char*>(scratchOf(engine, static_cast<size_t>(len)));
    // Example: "AAAAC" closes a run of 4 at p = 4, filling positions 0-3 with gapTable[4], then a
    // run of 1 at p = 5; runs longer than 19 use entry 19.
    for (int runStart = 0, p = 1; p <= len; ++p) {
      if (p < len && bases[p] == bases[runStart]) continue;
      const char q = static_cast<char>(gapTable[std::min(p - runStart, 19)] + 33);
      std::memset(text + runStart, q, static_cast<size_t>(p - runStart));
      runStart = p;
    }
    ins = del = text;
  }
  for (int p = 0; p < len; ++p) {
    // Qualities go through with only the 7-bit mask: no floor or cap as in HaploModel.
    engine->setReadPosition(len, p, quals[p] & 127, textQual(ins[p]), textQual(del[p]), indelGCP & 127);
  }
  if (debug) dumpRead(std::cerr, clip, quals, ins, del);
}

// ---- Construction through PairHMM -----------------------------------------

PairHMM PairHMM::germline(int pcrIndelModel) { return PairHMM(std::make_unique<HaploModel>(pcrIndelModel)); }

PairHMM PairHMM::germlineWithPcrFile(const std::string& path) {
  // The calibration table from the file replaces the numbered PCR model, so no model number is
  // checked on this path.
  return PairHMM(std::make_unique<HaploModel>(std::make_unique<IndelQualCalTable>(path.c_str())));
}

PairHMM PairHMM::tumorNormal(int pcrIndelModel, int normalSample) {
  return PairHMM(std::make_unique<TumorNormalModel>(pcrIndelModel, normalSample));
}

PairHMM PairHMM::pileupIndel(uint8_t gapOpen, uint8_t gapContinuation) {
  return PairHMM(std::make_unique<IndelModel>(gapOpen, gapContinuation));
}
