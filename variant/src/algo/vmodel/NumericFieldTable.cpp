/*
 * Turns a chosen set of numeric INFO and per-sample FORMAT fields into one flat vector of doubles.
 * The constructor checks each name against the header and gives it a slot in list order.
 * `fromLine` then scans a raw tab-separated line in place, and `fromRecord` reads an already
 * parsed record. Both first reset the output to NaN and place sample s's FORMAT slots after all
 * INFO slots, at infoCount + s * formatCount + slot. `splitString` is a thin wrapper over
 * `splitAtSeparator`.
 */
#include "algo/vmodel/NumericFieldTable.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/textutil.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The whole text [begin, end) as a double, or false when anything is left
// over (a value such as "3x" or "." is skipped).
bool wholeDouble(const char* begin, const char* end, double& out) {
  // Without this check the empty text would pass: strtod would stop at the start, which is also
  // the end, and the result would be 0.
  if (begin == end) return false;
  // The copy gives strtod a terminator exactly at `end`, so the parse cannot run on into the bytes
  // after the field.
  std::string text(begin, end);
  char* stop = nullptr;
  double v = std::strtod(text.c_str(), &stop);
  // For "3x", strtod stops at 'x', which is short of the end, so the value is rejected.
  if (stop != text.c_str() + text.size()) return false;
  out = v;
  return true;
}

// The end of the column starting at p: its tab, line end or NUL.
const char* columnEnd(const char* p) {
  while (*p && *p != '\t' && *p != '\n' && *p != '\r') ++p;
  return p;
}

}  // namespace

VcfNumericFields::VcfNumericFields(const VCFHeader& header, const std::vector<std::string>& infoNames,
                                   const std::vector<std::string>& formatNames)
    : header(header) {
  for (const std::string& name : infoNames) std::printf("%s\n", name.c_str());
  for (const std::string& name : formatNames) std::printf("%s\n", name.c_str());
  std::fflush(stdout);
  // The same three checks for both kinds of field; the messages name the kind.
  struct Kind {
    const std::vector<std::string>& names;
    std::map<std::string, int>& slots;
    // A pointer to the header getter for this kind. On success the getter fills number, type and
    // description with the field's declared properties.
    bool (VCFHeader::*get)(const char*, const char*&, const char*&, const char*&) const;
    const char* word;  // "info" or "genotype"
  };
  for (const Kind& kind : {Kind{infoNames, infoSlots, &VCFHeader::getInfo, "info"},
                           Kind{formatNames, formatSlots, &VCFHeader::getFormat, "genotype"}}) {
    for (const std::string& name : kind.names) {
      const char *number = nullptr, *type = nullptr, *description = nullptr;
      if (!(header.*kind.get)(name.c_str(), number, type, description))
        throw RuntimeError(ERROR_MESSAGE("Unknown %s field %s", kind.word, name.c_str()));
      // Only Number=1 passes, so fields declared as "A", "R", "2" or "." are rejected.
      if (!number || std::strcmp(number, "1") != 0)
        throw RuntimeError(ERROR_MESSAGE("Cannot handle array %s field %s", kind.word, name.c_str()));
      if (!type || (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0))
        throw RuntimeError(ERROR_MESSAGE("Non-numeric %s field %s", kind.word, name.c_str()));
      // A second slot for one name would leave the vector one entry short.
      if (!kind.slots.emplace(name, int(kind.slots.size())).second)
        throw RuntimeError(ERROR_MESSAGE("Repeated %s field %s", kind.word, name.c_str()));
    }
  }
}

// Example: 2 INFO fields, 1 FORMAT field and 3 header samples give 2 + 3 * 1 = 5 entries.
size_t VcfNumericFields::size() const {
  return infoSlots.size() + header.getSamples().size() * formatSlots.size();
}

bool VcfNumericFields::fromLine(const char* line, size_t infoStart, size_t formatStart, size_t sampleStart,
                                std::vector<double>& out) const {
  const size_t infoCount = infoSlots.size(), formatCount = formatSlots.size();
  out.assign(size(), NAN);

  const char* info = line + infoStart;
  const char* infoEnd = columnEnd(info);
  // Walks the ';'-separated items. Stepping to itemEnd + 1 can land one past infoEnd, which ends
  // the loop. Flags without '=' and items with an empty value are skipped.
  for (const char* item = info; item < infoEnd;) {
    const char* itemEnd = item;
    while (itemEnd < infoEnd && *itemEnd != ';') ++itemEnd;
    const char* eq = static_cast<const char*>(std::memchr(item, '=', size_t(itemEnd - item)));
    if (eq && eq + 1 < itemEnd) {
      // Unknown keys are ignored. A key that appears twice leaves the later value.
      auto slot = infoSlots.find(std::string(item, eq));
      double v;
      if (slot != infoSlots.end() && wholeDouble(eq + 1, itemEnd, v)) out[size_t(slot->second)] = v;
    }
    item = itemEnd + 1;
  }

  // Maps the k-th FORMAT key to its slot, or to -1 when the key is not tracked, so sample fields
  // can be matched by position.
  std::vector<int> keySlots;
  const char* format = line + formatStart;
  const char* formatEnd = columnEnd(format);
  for (const char* key = format; key < formatEnd;) {
    const char* keyEnd = key;
    while (keyEnd < formatEnd && *keyEnd != ':') ++keyEnd;
    auto slot = formatSlots.find(std::string(key, keyEnd));
    keySlots.push_back(slot == formatSlots.end() ? -1 : slot->second);
    key = keyEnd + 1;
  }

  const char* sample = line + sampleStart;
  for (size_t s = 0; *sample && *sample != '\n' && *sample != '\r'; ++s) {
    // Example with I=2, F=1, S=3: out has 5 entries, and the fourth sample column (s=3) needs 2 +
    // 3 + 1 = 6, so the call returns false.
    if (out.size() < infoCount + s * formatCount + formatCount) return false;
    const char* sampleEnd = columnEnd(sample);
    size_t k = 0;
    // Stops at whichever runs out first. Sample fields beyond the FORMAT keys are ignored, and
    // trailing fields that are absent stay NaN.
    for (const char* field = sample; field < sampleEnd && k < keySlots.size(); ++k) {
      const char* fieldEnd = field;
      while (fieldEnd < sampleEnd && *fieldEnd != ':') ++fieldEnd;
      double v;
      if (keySlots[k] >= 0 && wholeDouble(field, fieldEnd, v)) out[infoCount + s * formatCount + size_t(keySlots[k])] = v;
      field = fieldEnd + 1;
    }
    // Only a tab leads to another sample column; a line end or NUL finishes the samples.
    if (*sampleEnd != '\t') break;
    sample = sampleEnd + 1;
  }
  return true;
}

// Goes over the tracked slots rather than the record's fields and takes only the first value of
// each list. A sample the record lacks keeps its NaNs, and the result is always true.
bool VcfNumericFields::fromRecord(const VCFRecord& record, std::vector<double>& out) const {
  const size_t infoCount = infoSlots.size(), formatCount = formatSlots.size();
  out.assign(size(), NAN);
  for (const auto& [name, slot] : infoSlots) {
    auto it = record.info.find(name);
    if (it != record.info.end() && !it->second.empty()) out[size_t(slot)] = std::atof(it->second[0].c_str());
  }
  const std::vector<std::string>& samples = header.getSamples();
  for (size_t s = 0; s < samples.size(); ++s) {
    auto values = record.sampleData.find(samples[s]);
    if (values == record.sampleData.end()) continue;
    for (const auto& [name, slot] : formatSlots) {
      auto it = values->second.find(name);
      if (it != values->second.end() && !it->second.empty())
        out[infoCount + s * formatCount + size_t(slot)] = std::atof(it->second[0].c_str());
    }
  }
  return true;
}

// Splits through `splitAtSeparator` with the delimiter as a one-character text.
std::vector<std::string> splitString(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  splitAtSeparator(text, std::string(1, delimiter), out);
  return out;
}
