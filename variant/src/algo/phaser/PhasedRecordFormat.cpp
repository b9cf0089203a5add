/*
 * Builds the text of the phaser's outputs: the FORMAT and sample columns of an input record
 * written again, one line of the phased-variants VCF, the phase-set id of each block variant, and
 * one BED line. The functions keep no state. splitColon serves only phasedSampleColumns.
 */
#include "algo/phaser/PhasedRecordFormat.h"

#include <algorithm>

namespace phaser {

namespace {

// There is always at least one item: "" gives {""} and "a::b" gives {"a", "", "b"}.
std::vector<std::string_view> splitColon(std::string_view text) {
  std::vector<std::string_view> items;
  size_t from = 0;
  while (true) {
    const size_t colon = text.find(':', from);
    items.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) return items;
    from = colon + 1;
  }
}

}  // namespace

std::string phasedSampleColumns(std::string_view keys, std::string_view values, std::string_view ps,
                                const std::vector<int>& alleles) {
  // Keys and values pair up by index. For example, keys GT:DP:PS, values 0/1:12:5, ps 100 and
  // alleles {1,0} give "GT:DP:PS\t1|0:12:100". Without ps, 0|1 becomes 0/1 and PS disappears.
  const auto k = splitColon(keys);
  const auto v = splitColon(values);
  const bool hasGT = std::find(k.begin(), k.end(), "GT") != k.end();
  std::string out;
  if (!hasGT || v.size() < k.size()) {
    out.append(keys).push_back('\t');
    out.append(values);
    return out;
  }
  const bool phased = !ps.empty();
  std::string outKeys, outValues;
  bool hadPS = false;
  for (size_t i = 0; i < k.size(); ++i) {
    std::string value(v[i]);
    if (k[i] == "PS") {
      if (!phased) continue;
      hadPS = true;
      value.assign(ps);
    } else if (k[i] == "GT") {
      if (phased) {
        value.clear();
        // The GT text comes from alleles alone, whatever the input GT held; an empty vector gives
        // an empty GT value.
        for (size_t a = 0; a < alleles.size(); ++a) {
          if (a) value.push_back('|');
          value += std::to_string(alleles[a]);
        }
      } else {
        std::replace(value.begin(), value.end(), '|', '/');
      }
    }
    if (!outKeys.empty()) {
      outKeys.push_back(':');
      outValues.push_back(':');
    }
    outKeys.append(k[i]);
    outValues += value;
  }
  // Values beyond the keys (more than one sample is refused at start-up, so
  // this is extra text in the column) are kept as they were.
  for (size_t i = k.size(); i < v.size(); ++i) {
    outValues.push_back(':');
    outValues.append(v[i]);
  }
  if (phased && !hadPS) {
    outKeys += ":PS";
    outValues.push_back(':');
    outValues.append(ps);
  }
  return outKeys + '\t' + outValues;
}

std::string extRecordLine(const VcfEvt& variant, std::string_view ps, int a0, int a1) {
  if (ps.empty()) return {};
  // The POS column is 1-based. Equal alleles are written with '/': a0 -1 and a1 1 give "1/1",
  // while 0 and 1 give "0|1".
  if (a0 < 0 && a1 < 0) a0 = a1 = 0;
  else if (a0 < 0) a0 = a1;
  else if (a1 < 0) a1 = a0;
  std::string line = variant.chr + '\t' + std::to_string(variant.pos + 1) + "\t.\t" + variant.ref + '\t';
  // With no ALT alleles, REF is written as the ALT.
  if (variant.alts.empty()) line.push_back(variant.ref);
  for (size_t i = 0; i < variant.alts.size(); ++i) {
    if (i) line.push_back(',');
    line.push_back(variant.alts[i]);
  }
  line += "\t.\t.\t.\tGT:PS\t" + std::to_string(a0) + (a0 == a1 ? '/' : '|') + std::to_string(a1) + ':';
  line.append(ps);
  line.push_back('\n');
  return line;
}

std::vector<uint32_t> phaseSetIds(const PhaseBlock& block) {
  std::vector<uint32_t> ids;
  // The ids are 1-based and step through variant_tags alongside variants. For a block with s 99
  // and variants at 99, 150 (UNLINKED) and 200, the ids are 100, 151 and 151.
  uint32_t id = block.s + 1;
  for (size_t i = 0; i < block.variants.size(); ++i) {
    if (block.variant_tags[i] & PhaseBlock::UNLINKED) id = block.variants[i].pos + 1;
    ids.push_back(id);
  }
  return ids;
}

std::string bedLine(const PhaseRange& range, bool withTags) {
  // Without tags, only ranges whose tags equal PHASED exactly are written, so PHASED with LOWCOV
  // is skipped. The coordinates are written as stored, which is 0-based with an exclusive end.
  if (!withTags && range.tags != PhaseRange::PHASED) return {};
  std::string line = std::string(range.contig) + '\t' + std::to_string(range.start) + '\t' + std::to_string(range.end);
  if (withTags) {
    line += range.tags & PhaseRange::PHASED ? "\tPHASED" : "\tUNPHASED";
    if (range.tags & PhaseRange::LOWCOV) line += ",LOWCOV";
    if (range.tags & PhaseRange::PHASEBIAS) line += ",PHASEBIAS";
    if (range.tags & PhaseRange::POOR) line += ",POOR";
    if (range.tags & PhaseRange::EXT_LOWCOV) line += ",EXT_LOWCOV";
  }
  line.push_back('\n');
  return line;
}

}  // namespace phaser
