// Haplotypes, their genomic locations, their variant events, the input of one
// local assembly and the set of distinct haplotypes it yields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"

struct GenomeLoc {
  int32_t start = 0;  // 0-based first position
  int32_t end = 0;    // 0-based exclusive end
  const char* contigName = nullptr;  // not owned

  // "contig:start+1-end", cut at 1023 characters.
  std::string toString() const;
};

struct HaplotypeEvent;

class Haplotype {
 public:
  Haplotype() = default;
  Haplotype(char* bases, size_t len, GenomeLoc loc, bool isRef) : bases(bases), len(len), loc(loc), isRef(isRef) {}
  Haplotype(const Haplotype&) = delete;
  Haplotype& operator=(const Haplotype&) = delete;
  virtual ~Haplotype();

  size_t length() const { return len; }

  // "bases=...,len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s".
  std::string toString(bool withScore) const;
  // Appends this haplotype's events against the reference haplotype, in
  // CIGAR order; mismatches at most maxMnpDistance apart form one event
  // when it is above 0.
  void getEvents(const Haplotype& refHaplotype, std::vector<HaplotypeEvent>& out, int maxMnpDistance) const;
  // toString, then ",events=EventMap{", "loc/allele," per event and "}".
  void printWithEvents(FILE* f, const Haplotype& refHaplotype, bool withScore) const;

  char* bases = nullptr;  // not NUL-terminated in general
  size_t len = 0;
  GenomeLoc loc;
  bool isRef = false;
  bool ownsBases = false;  // bases come from malloc and are freed with the haplotype
  double score = 0;
  Cigar cigar;  // against the reference window
};

enum HaplotypeEventType : int32_t {
  kEventSubstitution = 0,
  kEventInsertion = 1,
  kEventDeletion = 2,
  kEventSoftClip = 3,
};

struct HaplotypeEvent {
  int32_t type = kEventSubstitution;
  GenomeLoc loc;  // reference interval of the event
  const Haplotype* haplotype = nullptr;  // the allele bases come from it
  int32_t alleleOffset = 0;
  int32_t alleleLength = 0;

  std::string allele() const { return std::string(haplotype->bases + alleleOffset, alleleLength); }
};

// Order of the callers' stable sort: the reference first, then the higher
// score (x 1,000,000, truncated), the shorter sequence, the smaller bases.
struct HaplotypeOrder {
  bool operator()(const Haplotype* a, const Haplotype* b) const;
};

// The distinct haplotypes of one assembly, each a private copy.
class AssemblyResultSet {
 public:
  AssemblyResultSet() = default;
  AssemblyResultSet(const AssemblyResultSet&) = delete;
  AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
  ~AssemblyResultSet();

  // Stores a copy unless one with the same bases is present; true when stored.
  bool add(const Haplotype* h);
  size_t getHaplotypeCount() const { return haplotypes.size(); }

  struct SameBasesLess {
    bool operator()(const Haplotype* a, const Haplotype* b) const;
  };
  std::set<Haplotype*, SameBasesLess> haplotypeSet;
  std::vector<Haplotype*> haplotypes;  // in the order added
  Haplotype* referenceHaplotype = nullptr;  // the first one added as reference
};

// One input sequence of a local assembly, bases[start, end).
struct AssemblySequence {
  const char* sampleName = nullptr;
  const char* name = nullptr;
  const char* bases = nullptr;  // not owned
  int32_t start = 0;
  int32_t end = 0;
  int32_t weight = 1;
  bool isRef = false;
};

// The input of one local assembly: the reference window, given alleles and
// read stretches; the statistics count read stretches only.
struct AssemblySequences {
  int32_t minStretchLength = 0;
  uint8_t minBaseQual = 0;
  int32_t maxLength = 0;
  int64_t totalLength = 0;
  int32_t count = 0;
  std::vector<AssemblySequence> entries;
  // Read bases the entries point to, when they were copied together.
  std::vector<char> ownedBases;

  void add(const char* name, const char* sampleName, const char* bases, int32_t start, int32_t end, int32_t weight,
           bool isRef) {
    entries.push_back({sampleName, name, bases, start, end, weight, isRef});
  }
  // Cuts bases[begin, end) of a read into maximal runs of bases other than N
  // whose quality (indexed from begin) reaches minBaseQual; runs of at least
  // minStretchLength become entries relative to begin and are counted.
  void addReadStretches(const char* sampleName, const char* readName, const char* bases, int32_t begin, int32_t end,
                        const int8_t* qualities);
};
