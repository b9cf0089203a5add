// The header of every BAM or CRAM file an algorithm writes.
//
// A builder lives for one header: made over the run's merged input header,
// given the writing program with addProgram(), then build().  The inputs'
// @PG records are merged into one set with unique IDs (chains that several
// inputs share are written once), and the writing program gets one @PG line
// chained to each end of those chains; without any input @PG line it gets
// none.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/Contig.h"

class MergedBamHeader;

class BamHeaderBuilder {
 public:
  // merged must outlive the builder.
  explicit BamHeaderBuilder(const MergedBamHeader* merged) : merged(merged) {}

  // Adds the writing program's @PG line(s): PN = programName (id when
  // empty), VN = the program version, CL = commandLine, one line per leaf
  // of the input chains with PP naming that leaf.  Throws RuntimeError when
  // the input @PG records are inconsistent.
  void addProgram(const std::string& id, const std::string& commandLine,
                  const std::string& programName);
  // Fills programLines, usedProgramIds and leafProgramIds from the inputs'
  // @PG lines; throws RuntimeError naming the input on a record without ID,
  // a duplicated ID, a PP naming no record, or a PP cycle.
  void parsePrograms();
  // A new calloc'ed header owned by the caller (free it with release()).
  BamHeader* build() const;
  // BamHeader::destroy, then frees the structure.
  static void release(BamHeader* header);

  const MergedBamHeader* merged;
  std::string hdLine;                      // empty: "@HD\tVN:1.5\tSO:coordinate"
  std::vector<Contig> contigs;             // empty: the merged header's
  std::vector<std::string> readGroupLines; // empty: the merged header's
  std::vector<std::string> programLines;   // filled by parsePrograms and addProgram
  std::vector<std::string> commentLines;   // empty: the merged header's
  std::vector<std::string> otherLines;     // empty: the merged header's
  std::set<std::string> usedProgramIds;
  std::set<std::string> leafProgramIds;    // final IDs of the ends of the input chains
};
