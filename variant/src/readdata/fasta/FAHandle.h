// The reference genome: a FASTA file read through its existing `.fai` index.
//
// One handle is opened per run; every thread that reads bases works on its
// own copy (copy construction), which owns its own byte stream and shares the
// parsed index read-only.  The index is never built here: a reference
// without an index file is refused.
//
// A BGZF-compressed FASTA ("ref.fa.gz" with "ref.fa.gz.fai" and
// "ref.fa.gz.gzi") is read as well: the `.gzi` block table turns the
// uncompressed offsets of the `.fai` into BGZF virtual offsets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/Contig.h"

class IOHandle;

struct FaiEntry {
  int32_t index = 0;       // position of the name in FastaIndex::names
  uint32_t length = 0;     // bases of the contig
  uint32_t lineBases = 0;  // bases on each full line
  uint32_t lineWidth = 0;  // bytes of each full line, terminator included
  uint64_t offset = 0;     // file offset of the contig's first base
};

struct FastaIndex {
  std::string path;                         // the index file
  std::vector<std::string> names;           // in the order of the index file
  std::map<std::string, FaiEntry> entries;  // bytewise name order
  // BGZF only: (compressed block address, uncompressed offset) of every
  // block, ascending, the first block (0, 0) included; empty for plain text.
  std::vector<std::pair<uint64_t, uint64_t>> blocks;

  // The entry of exactly that name, or null.
  static const FaiEntry* find(const FastaIndex* index, const char* name);
};

class FAHandle {
 public:
  // Opens the FASTA file and loads its index; throws InvalidArgument.
  explicit FAHandle(const char* path);
  // A per-thread copy: own stream, shared index.  It must not outlive `o`.
  FAHandle(const FAHandle& o);
  FAHandle& operator=(const FAHandle&) = delete;
  ~FAHandle();

  // Writes the upper-cased bases of [beg, end) of the contig (end clipped to
  // its length) to out, which has room for end - beg bytes; no terminator.
  // The count written: end - beg after clipping, 0 for an empty range.
  // Throws RuntimeError naming the file and the contig when the contig is
  // not indexed, the bytes cannot be read, or they are not laid out as the
  // index says (a FASTA rewrapped or cut short after its index was made);
  // the handle stays usable.
  [[nodiscard]] uint32_t getSequence(const char* contig, uint32_t beg, uint32_t end, char* out);
  // Appends {name, 0, length} for every indexed contig, in index order, whose
  // name is not yet a key of nameToIndex, and maps it to its position.
  void getContigs(std::vector<Contig>& contigs, std::map<std::string, int32_t>& nameToIndex) const;

  // "hg38", "b37", "b36", "hg19", "hg18" or "unknown" from a FASTA header or
  // a file name.
  static const char* guessBuild(const char* text);
  // Fills an empty index from a `.fai` file: 0, or -1 with messages printed.
  static int readFai(FastaIndex* index, const char* path);
  // Writes an index file, entries in bytewise name order: 0 or -1.
  static int writeFai(const FastaIndex* index, const char* path);

  std::string path;
  FastaIndex* index = nullptr;  // owned unless isCopy
  IOHandle* handle = nullptr;   // own stream, never shared
  bool isCopy = false;
  std::string build;

 private:
  // Moves the stream to an uncompressed file offset; false on failure.
  bool seekTo(uint64_t offset);
  // Uncompressed offset of the stream; it starts after the header scan.
  uint64_t position_ = 0;
};
