// Position indexes of VCF files: contig and range -> byte ranges of the data
// file holding the records that overlap the range.
//
// Two kinds share this interface: Tabix (".tbi", index/Tabix.h) and
// LinearIndex (".idx", index/LinearIndex.h).  Writers build an index one
// contig at a time while they write (newContigIndex, setStart, add per
// record, finish, addContigIndex) and save it beside the data file; readers
// pick the kind with createFor, load it and query contig indexes.
//
// Positions are 0-based with exclusive ends.  Offsets are byte offsets of a
// plain file or virtual offsets (block address << 16 | offset) of a BGZF file.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/index/IndexChunk.h"
#include "readdata/bam/Contig.h"
#include "readdata/io/IOHandle.h"

// Stops the program on a broken caller rule (records out of order, a contig
// registered twice); the writers never break them.
[[noreturn]] void indexCallerError(const char* text);

// A byte range [begin, end) of the data file.

class GenomeIndex {
 public:
  struct Param {
    // Data format name for a tabix header; empty: taken from the file name.
    std::string format;
    // The file is one part of a sharded run: no coarsening of bins, and
    // writers keep contig parts without records.
    bool partial = false;
    // gVCF outputs: wide linear bins; coarser tabix bins after on-demand reads.
    bool wideBins = false;
    // Tabix readers: keep the file open and hold a contig's bins only while
    // it is in use.
    bool loadOnDemand = false;
  };

  class ContigIndex {
   public:
    ContigIndex() = default;
    explicit ContigIndex(const char* contigName) : name(contigName ? contigName : "") {}
    virtual ~ContigIndex() = default;
    ContigIndex(const ContigIndex&) = delete;
    ContigIndex& operator=(const ContigIndex&) = delete;

    // Appends ranges holding every record overlapping [start, end) (and maybe
    // others); true when `chunks` is not empty afterwards.
    virtual bool query(uint32_t start, uint32_t end, std::vector<IndexChunk>& chunks) const = 0;
    // The contig's data begins at `offset`.
    virtual void setStart(int64_t offset) { startOffset = endOffset = offset; }
    // The last record has been added.
    virtual void finish() {}
    // One record [start, end) whose bytes end just before `offset`; records
    // come in non-decreasing order of start.
    virtual void add(uint32_t start, uint32_t end, int64_t offset) = 0;
    // Appends the records of `other` (same kind and contig), whose bytes
    // [other.startOffset, other.endOffset) were just copied to the end of
    // this index's file; `offsetMap` is the copy's map (may be empty).
    virtual void add(const ContigIndex& other, const IOHandle::OffsetMap& offsetMap) = 0;
    // The first n records are gone and the data now begins at `offset`.
    virtual void rebase(int32_t n, int64_t offset) = 0;

    std::string name;
    int64_t startOffset = 0;
    int64_t endOffset = 0;
    uint32_t pos = 0;  // start of the last record added
    int32_t count = 0;
  };

  explicit GenomeIndex(const Param& param) : param(param) {}
  virtual ~GenomeIndex();
  GenomeIndex(const GenomeIndex&) = delete;
  GenomeIndex& operator=(const GenomeIndex&) = delete;

  // An empty index of the same kind with the same contig list and settings
  // (but a default Param).
  virtual GenomeIndex* clone() const = 0;
  // A new, unregistered contig index of this kind.
  virtual ContigIndex* newContigIndex(const char* name) = 0;
  // Reads the index file of `dataPath`; false after a message on stderr.
  virtual bool load(const char* dataPath) = 0;
  // Writes the index file of `dataPath`; false after a message on stderr.
  virtual bool save(const char* dataPath) = 0;
  // The contig's index or null; hand every non-null result back with
  // releaseContigIndex.
  virtual ContigIndex* getContigIndex(const char* name);
  virtual void releaseContigIndex(ContigIndex* ci) {}
  // Suffix of the index file: ".tbi" or ".idx".
  virtual const char* suffix() const = 0;

  // Replaces the contig list (the save order); names not yet in the map are
  // entered without an index.
  void setContigs(const std::vector<Contig>& list);
  // Takes over a finished contig index; each contig is registered once.
  void addContigIndex(ContigIndex* ci);

  // Sorts and merges chunks in place: neighbours merge when the first ends
  // (>> shift) at or after the start (>> shift) of the next.
  static void mergeChunks(std::vector<IndexChunk>& chunks, int shift);
  // Where offset x of a copied file lies after the copy: x + (v - k) for the
  // greatest key k <= x of the map, else x + emptyShift.
  static int64_t translate(const IOHandle::OffsetMap& map, int64_t x, int64_t emptyShift);

  // The index kind for reading `dataPath`: an existing ".idx" beside it, else
  // an existing ".tbi" or a ".gz" name gives Tabix, else LinearIndex.
  static GenomeIndex* createFor(const char* dataPath, const Param& param);
  // The index kind of a new output named `dataPath`, chosen by its name
  // alone (".gz": Tabix, else LinearIndex), so that a stale index file left
  // beside an older output never decides it.
  static GenomeIndex* createForOutput(const char* dataPath, const Param& param);
  // True when the base name of `path` has the extension "gz".
  static bool hasGzExtension(const char* path);

  Param param;
  std::vector<Contig> contigs;
  std::map<std::string, ContigIndex*> indices;
  int32_t recordCount = 0;

 protected:
  // Registers `ci` under `name` (entered and listed when new).
  void registerContig(const std::string& name, ContigIndex* ci);
};
