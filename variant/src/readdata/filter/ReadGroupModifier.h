// --replace_rg: the read group of one input rewritten on the fly.
//
// A ReadGroupModifier replaces the tags of one input's @RG line while the
// merged header parses the input headers (an empty old ID adds a read group
// to the input), and yields a ReadGroupReadTransform that rewrites the RG tag
// of that input's records as they are read.  The file itself is not touched.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "readdata/filter/ReadFilter.h"

struct BamRecord;

class ReadHeaderModifier {
 public:
  virtual ~ReadHeaderModifier() = default;
  // May replace the tag map of one header line of input inputIndex; true
  // when it did, so the caller renders the line again.
  virtual bool modifyLine(const char* type, std::map<std::string, std::string>& tags,
                          int inputIndex) = 0;
  // A new record transform owned by the caller, or null when records need
  // no change.
  virtual RawReadFilter* createRawReadFilter() = 0;
};

class ReadGroupModifier : public ReadHeaderModifier {
 public:
  // option: old ID, "=", then the new @RG fields (TAG:value) separated by
  // tabs, where "\t" may stand for a tab.  Throws InvalidArgument.
  ReadGroupModifier(const char* option, int inputIndex);

  bool modifyLine(const char* type, std::map<std::string, std::string>& tags,
                  int inputIndex) override;
  RawReadFilter* createRawReadFilter() override;

  int32_t inputIndex;
  bool changesId = false;
  std::string text;   // the option after escape processing
  std::string oldId;  // may be empty: records without RG
  std::string newId;
  std::map<std::string, std::string> tags;  // the replacement @RG line
};

class ReadGroupReadTransform : public RawReadFilter {
 public:
  ReadGroupReadTransform(const char* oldId, const char* newId, int inputIndex);
  // Gives records of input `inputIndex` whose RG is oldId (or, for an empty
  // oldId, that have none) the RG newId; never drops a record.
  BamRecord* transform(BamRecord* record, int32_t inputIndex) override;
  RawReadFilter* clone(FAHandle* reference) override;

  std::string oldId;
  std::string newId;
  int32_t inputIndex;
};

// Turns the two-character escapes "\t", "\n" and "\\" into the characters
// they stand for; false for any other backslash, which would silently lose
// the rest of the text.
bool unescapeOptionText(const char* option, std::string& out);
