/*
 * Parses a --replace_rg option into an old read-group ID and a replacement @RG tag map, and swaps
 * that map into the matching header line of one input. Only when the ID itself changes does it
 * also supply a per-record transform, which moves that input's records from the old RG value to
 * the new one. The transform holds its own copies of both IDs and the input index.
 */
#include "readdata/filter/ReadGroupModifier.h"

#include <cstring>

#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BamRecord.h"

bool unescapeOptionText(const char* option, std::string& out) {
  out.clear();
  for (const char* p = option; *p; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    // p[1] is read before p advances, so a trailing lone backslash meets the terminating NUL here
    // and fails through the default case.
    switch (p[1]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case '\\': out += '\\'; break;
      default: return false;
    }
    ++p;
  }
  return true;
}

ReadGroupModifier::ReadGroupModifier(const char* option, int index) : inputIndex(index) {
  if (!option) throw InvalidArgument(ERROR_MESSAGE("%s: Empty option\n", "replace_rg"));
  size_t eq = std::string::npos;
  // A failed unescape leaves eq at npos, so bad escapes get the same invalid-option error.
  // Example: "grp1=ID:grp2\tSM:x" gives oldId "grp1" and tags {ID: grp2, SM: x}, and changesId
  // becomes true.
  if (unescapeOptionText(option, text)) eq = text.find('=');
  if (eq == std::string::npos)
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid option \"%s\"\n", "replace_rg", option));
  oldId = text.substr(0, eq);
  parseKeyValueMap(text.substr(eq + 1), "\t", ":", tags);
  auto id = tags.find("ID");
  if (id == tags.end())
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid option \"%s\", no ID for readgroup %s\n",
                                        "replace_rg", option, oldId.c_str()));
  newId = id->second;
  changesId = newId != oldId;
}

bool ReadGroupModifier::modifyLine(const char* type, std::map<std::string, std::string>& lineTags,
                                   int index) {
  if (std::strcmp(type, "RG") != 0 || index != inputIndex) return false;
  auto id = lineTags.find("ID");
  if (id == lineTags.end() || id->second != oldId) return false;
  // An identical line needs no re-rendering, so it reports no change.
  if (lineTags == tags) return false;
  lineTags = tags;
  return true;
}

RawReadFilter* ReadGroupModifier::createRawReadFilter() {
  // With the same ID, the header change is enough and records keep their RG tag.
  return changesId ? new ReadGroupReadTransform(oldId.c_str(), newId.c_str(), inputIndex) : nullptr;
}

ReadGroupReadTransform::ReadGroupReadTransform(const char* oldId, const char* newId, int index)
    : RawReadFilter("ReadGroupReadTransform"), oldId(oldId), newId(newId), inputIndex(index) {}

BamRecord* ReadGroupReadTransform::transform(BamRecord* record, int32_t index) {
  if (index != inputIndex) return record;
  if (uint8_t* type = BamRecord::findAux(record, "RG")) {
    // Compared as text up to its NUL, but never past the record's end.
    const char* value = reinterpret_cast<const char*>(type + 1);
    const char* end = reinterpret_cast<const char*>(record->dataEnd());
    size_t length = value < end ? strnlen(value, size_t(end - value)) : 0;
    if (std::string_view(value, length) != oldId) return record;
    BamRecord::removeAux(record, type);
  } else if (!oldId.empty()) {
    return record;
  }
  // Records without RG reach this point only when oldId is empty; in both cases the new RG is
  // appended after the record's other aux fields.
  BamRecord::appendAux(record, "RG", 'Z', int32_t(newId.size() + 1), newId.c_str());
  return record;
}

RawReadFilter* ReadGroupReadTransform::clone(FAHandle*) {
  return new ReadGroupReadTransform(oldId.c_str(), newId.c_str(), inputIndex);
}
