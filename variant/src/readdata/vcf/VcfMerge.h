// Sorted merge of VCF text: many inputs, each sorted by contig and position
// (whole files or byte ranges of files), into one sorted, indexed output.
//
// Records stay text.  Only CHROM (its index in the caller's contig list),
// POS, the REF length and INFO END are parsed; lines are ordered by contig
// index, POS and then the whole line text, copied byte for byte, and each is
// indexed over its REF length or up to its INFO END, whichever the writers
// of this layer would use, so that index queries find blocks and long
// structural records.  Lines whose contig is not in the list are dropped;
// '#' lines are skipped.  Nothing is dropped as a duplicate.
//
// Reading runs ahead on one background thread per group of inputs; ordering,
// writing and indexing run on the calling thread.  Every failure, a reader's
// included, is thrown as RuntimeError naming the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/Contig.h"
#include "readdata/vcf/VCFHeader.h"

class thread_coop;

// One line as it moves through the merge and the sorts.
struct VcfMergeRecord {
  int32_t contig = 0;  // index in the contig list
  int32_t pos = 0;     // POS, 1-based (0 before the first base)
  int32_t length = 0;  // bytes of the line with its newline
  int32_t span = 1;    // reference length covered (at least 1)
  char* text = nullptr;  // the line, its newline, then a NUL
};

// Merge order: contig index, POS, then the line texts byte by byte.
inline bool vcfMergeLess(const VcfMergeRecord& a, const VcfMergeRecord& b);

// Path -> byte ranges [begin, end) of that file; an end of 0 or less means
// the end of the file.  Paths are read in key order.
using VcfRangeMap = std::map<std::string, std::vector<std::pair<int64_t, int64_t>>>;

// The longest line (newline included) the merge and the sorts accept:
// VCF_MAX_LEN with an optional K, M or G suffix, 1 MiB by default.
int32_t vcfMaxLineLength();
int32_t parseVcfMaxLen(const char* text);

// Merges every range of every file into `output` (BGZF for a ".gz" name,
// with its index).  `header` null: the header of the first file, or no
// header for an empty map.  nthreads / 2 read-ahead groups (at least one);
// `pool` (may be null) compresses the output.
void mergeVcfChunks(const std::string& name, const std::vector<Contig>& contigs, const VcfRangeMap& ranges,
                    const char* output, const VCFHeader* header, int nthreads, thread_coop* pool);
// The same over whole files (a path listed twice is read twice).
void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& files,
                   const char* output, const VCFHeader* header, int nthreads, thread_coop* pool);
// The header at the start of a VCF file.
void readVcfHeaderFile(const char* path, VCFHeader& header);

// POS of a record line, read from `field` (the text after CHROM's tab) up
// to the next tab or line end: a decimal number of at most 31 bits, else -1.
// POS 0 is legal: a telomeric breakend placed before the first base.  It
// sorts before POS 1 and is indexed over the first base, as tabix does.
int32_t parseVcfPos(const char* field);

// The exclusive 0-based end of a record line: POS - 1 plus the REF length,
// or INFO END when present; at least POS.  `text` is one line.
int64_t vcfLineEnd(const char* text, size_t length, int64_t pos);

inline bool vcfMergeLess(const VcfMergeRecord& a, const VcfMergeRecord& b) {
  if (a.contig != b.contig) return a.contig < b.contig;
  if (a.pos != b.pos) return a.pos < b.pos;
  return __builtin_strcmp(a.text, b.text) < 0;
}
