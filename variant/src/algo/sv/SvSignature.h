// Long-read structural-variant evidence: aligned pieces of reads, the
// breakend signatures made from them, the candidates clustered from those,
// and the text files the three stages of RivaVaveZU hand over.
//
//   SvReadAlignment rec;
//   if (extractSegments(read, tid, minSvSize, rec)) records.push_back(std::move(rec));
//   ...                                  // all records of all reads
//   collectSignatures(records, param, signatures, &alignLines);
//   writeSignatureFile(path, signatures, contigs);
//
// Positions are 0-based reference boundaries; a breakend with `forward` set
// ends a piece lying at lower positions (printed '+'), one without starts a
// piece lying at higher positions ('-').  Contig indexes index the
// reference contig list.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/bam/Contig.h"

class Read;

struct SvBreakend {
  int32_t tid = 0;
  uint32_t pos = 0;
  bool forward = false;
  bool operator==(const SvBreakend& o) const { return tid == o.tid && pos == o.pos && forward == o.forward; }
};

// (tid, pos, forward first).
bool breakendBefore(const SvBreakend& a, const SvBreakend& b);

// One aligned piece of one alignment record, oriented along the read as
// sequenced: a reverse-strand piece has refStart > refEnd.
struct SvAlignSegment {
  int32_t tid = 0;
  uint32_t refStart = 0;
  uint32_t refEnd = 0;
  int32_t qStart = 0;
  int32_t qEnd = 0;
  bool isRefNeg() const { return refStart > refEnd; }
  bool operator==(const SvAlignSegment& o) const {
    return tid == o.tid && refStart == o.refStart && refEnd == o.refEnd && qStart == o.qStart && qEnd == o.qEnd;
  }
};
// (qStart, qEnd, tid, refStart, refEnd).
bool segmentBefore(const SvAlignSegment& a, const SvAlignSegment& b);

// One per alignment record of the whole input, all held until the walk ends:
// kept small (a vector of pieces, not a deque, whose first block alone is
// 512 bytes).
struct SvReadAlignment {
  std::vector<SvAlignSegment> segments;
  std::string name;
  int32_t queryLength = 0;  // M, I, S, H, = and X bases
};

// The fields every signature, candidate and called record begins with; the
// order of all of them reads only these.
struct SvEdge {
  SvBreakend bnds[2];
  int32_t len = 0;     // read bases between the breakends (split), or the piece's read length
  bool split = false;  // 'S' junction between pieces, 'R' one aligned piece
  bool sameEdge(const SvEdge& o) const {
    return bnds[0] == o.bnds[0] && bnds[1] == o.bnds[1] && len == o.len && split == o.split;
  }
  // Puts bnds[0] first in breakend order.
  void canonicalise();
};
// bnds[0], bnds[1], len, split (false first).
bool edgeBefore(const SvEdge& a, const SvEdge& b);

struct SvEdgeSignature : SvEdge {
  std::string readName;
};
// The edge order, then the read name: a total order, so that every sort
// gives the same sequence whatever the order the signatures came in.
bool signatureBefore(const SvEdgeSignature& a, const SvEdgeSignature& b);

struct SVCandidateWithReads : SvEdge {
  int32_t support = 0;
  uint32_t pos0Min = 0, pos0Max = 0, pos1Min = 0, pos1Max = 0;
  std::set<std::string> reads;
};
// The edge order, then support, the bounds and the names.
bool candidateBefore(const SVCandidateWithReads& a, const SVCandidateWithReads& b);

// Settings of the three stages (the option defaults).
struct SvParam {
  int32_t stage = -1;
  int32_t debug = 0;
  int32_t minMapQual = 20;
  uint32_t readFlagMask = 0x360704;
  int32_t minSvSize = 25;
  int32_t maxSvSize = 20000;
  int32_t maxBndOffDist = 5000;
  int32_t minBridge = 1000;
  int32_t groupMinSignatures = 1000;
  int32_t groupMaxGap = 10000;
  double maxMergeDistance = 3.0;
  int32_t minSvCluster = 3;
  int32_t minDp = 2;
  double minAf = 0.15;
  int32_t maxVarSizeBndf = 300;
  int32_t maxDepth = 500;
  bool indelIgnoreBnd = true;
  int32_t callGroupMargin = 1000;
  int32_t callGroupMaxSpan = 10000;
  int32_t callGroupMaxCount = 1000;
  int32_t groupShardSize = 100000;
  int32_t lastLocMargin = 25;
  int32_t maxClipGap = 10;
  double minMatchFrac = 0.95;
  bool ignoreBnd = true;
};

// The reference contigs with their name index and which of them are
// primary: a name that, less a "chr" prefix, has one or two characters
// (chr1..chr22, X, MT, ...); every contig when none has such a name.
struct SvContigs {
  std::vector<Contig> list;
  std::map<std::string, int32_t> index;
  std::vector<bool> primary;
  void markPrimary();
  const char* name(int32_t tid) const { return list[size_t(tid)].name; }
};

// Cuts one alignment record (on contig `tid`) into pieces at gaps of at
// least minSvSize read or reference bases; offsets count along the read as
// sequenced, hard-clipped bases included.  False when the record has no
// aligned base or an operator (N, P, B) this caller cannot place, which is
// reported.  Throws RuntimeError for more than 65535 operators.
bool extractSegments(const Read& read, int32_t tid, int32_t minSvSize, SvReadAlignment& out);

// Turns all records (every record of every read) into signatures, appended
// to `out`: bounded aligned pieces, junctions inside a record and junctions
// between the records of one read.  Sorts `records` by name; with
// alignLines, the ".align" companion text of every record is appended.
void collectSignatures(std::deque<SvReadAlignment>& records, const SvParam& param,
                       std::deque<SvEdgeSignature>& out, std::string* alignText);

// ---- text files -------------------------------------------------------------

// "%s\t%d\t%c" of one breakend, then the second, then "\t%d\t%c".
std::string formatEdge(const SvEdge& e, const SvContigs& contigs);
std::string formatSignature(const SvEdgeSignature& s, const SvContigs& contigs);
// Columns 1-13 of a candidate line.
std::string formatCandidate(const SVCandidateWithReads& c, const SvContigs& contigs);

// Replaces tabs by terminators; the start of every column.
std::vector<char*> splitTabs(char* text);

// Parsers of one line (with its "\n"): false after printing why, so that
// the caller skips it.  lineNumber counts from 0.
bool parseSignatureLine(const SvContigs& contigs, std::string line, SvEdgeSignature& out, int32_t lineNumber);
bool parseCandidateLine(const SvContigs& contigs, std::string line, SVCandidateWithReads& out, int32_t lineNumber);

// Whole files; errors name the algorithm and the file.
void writeSignatureFile(const std::string& algo, const std::string& path, const std::deque<SvEdgeSignature>& sigs,
                        const SvContigs& contigs, const std::string& alignText);
void readSignatureFile(const std::string& algo, const std::string& path, const SvContigs& contigs,
                       std::deque<SvEdgeSignature>& out);
void writeCandidateFile(const std::string& algo, const std::string& path,
                        const std::deque<SVCandidateWithReads>& cands, const SvContigs& contigs);
void readCandidateFile(const std::string& algo, const std::string& path, const SvContigs& contigs,
                       std::deque<SVCandidateWithReads>& out);
