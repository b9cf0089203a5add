// The one description of all inputs of a run: their contig tables merged
// into one list with translation tables, their read groups and samples, and
// the header lines that output headers are written from.
//
// Built once on the main thread over the opened inputs; every problem of the
// input headers is printed, one per line, before construction fails with
// "Invalid input BAM files".  Afterwards it is read-only and shared by every
// worker.  Three contig numberings meet here: an input's own reference ids,
// the merged indexes of `contigs`, and (outside) the driver's contig list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/Contig.h"

class BAMHandle;
class ReadHeaderModifier;
struct BamRecord;
class MergedBamHeader;

using HeaderTags = std::map<std::string, std::string>;

// "@" type, then ID first when present, then the other tags in byte order of
// their names, each as tab, name, ":" and value.  No newline.
std::string formatHeaderLine(const char* type, const HeaderTags& tags);

struct ReadGroupInfo {
  const char* id = nullptr;  // valid as long as the header
  HeaderTags tags;           // every field of the @RG line, ID included
  const char* sample = nullptr;
  // Values of PL, CN, LB and PU in `tags`; null when absent.
  const char* platform = nullptr;
  const char* center = nullptr;
  const char* library = nullptr;
  const char* platformUnit = nullptr;
  int32_t index = 0;        // position in readGroups
  int32_t sampleIndex = 0;  // position of the sample in samples, -1 without SM
  MergedBamHeader* header = nullptr;
};

class MergedBamHeader {
 public:
  struct SequenceInfo {
    std::string firstLine;  // the first @SQ line with this SN
    HeaderTags tags;        // union of the tags of those lines, first values kept
  };
  struct InputProgramLine {
    std::string line;
    int32_t input;
  };

  // Merges the inputs' headers (reading those not read yet).  modifiers may
  // be null; with sharedReadGroups one read-group ID table serves all inputs,
  // else each input has its own and clashing IDs are renamed.  Throws
  // RuntimeError.
  MergedBamHeader(const std::vector<BAMHandle*>& inputs,
                  const std::vector<ReadHeaderModifier*>* modifiers, bool sharedReadGroups);
  // A self-contained copy: its name and read-group pointers point into the
  // copy's own tables, so it may outlive the original.
  MergedBamHeader(const MergedBamHeader& o);
  MergedBamHeader& operator=(const MergedBamHeader&) = delete;
  ~MergedBamHeader() = default;

  // Merged index of the name; -1 for null or an unknown name.
  int32_t getContigIndex(const char* name) const;
  // The read group of the record's RG value; throws RuntimeError when the
  // record has none or the header does not know it.
  ReadGroupInfo* findReadGroup(const BamRecord& record, int inputIndex) const;
  // Rewrites the record's contig and mate contig from input inputIndex's
  // numbering to merged indexes; returns the merged contig (-1: left as is).
  int32_t translateRecordContigs(BamRecord& record, int inputIndex) const;

  std::vector<BAMHandle*> inputs;                     // not owned
  std::vector<std::vector<int32_t>> mergedToInputTid;  // [input][merged] -> input id or -1
  std::vector<std::vector<const char*>> inputContigNames;  // [input][input id] -> name
  std::map<std::string, int32_t> contigIndex;
  std::vector<Contig> contigs;
  std::map<std::string, std::string> sequenceChecksums;  // SN -> first M5
  std::map<std::string, SequenceInfo> sequenceInfo;
  std::map<std::string, int32_t> readGroupIndex;  // shared read groups only
  std::vector<ReadGroupInfo> readGroups;
  std::vector<std::string> readGroupLines;
  std::vector<std::string> programLines;
  std::vector<std::string> commentLines;
  std::vector<std::string> otherLines;
  std::vector<InputProgramLine> inputProgramLines;
  std::map<std::string, int32_t> sampleIndex;
  std::vector<const char*> samples;
  std::vector<std::map<std::string, std::string>> readGroupRenames;  // per-input tables only

 private:
  // Points every name, sample and read-group text at this header's tables.
  void linkPointers();
};
