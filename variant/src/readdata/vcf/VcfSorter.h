// External sort of VCF lines that arrive in any order and any amount into
// one coordinate-sorted, indexed VCF output, with bounded memory.
//
// The contig list is cut into contiguous groups.  Lines are spilled, as they
// come, into per-group chunk files of a fixed number of records; at the end
// each group's chunks are sorted in memory one at a time, rewritten, and
// merged by streaming into one file per group (in parallel on a task pool
// when one is given); the group files are appended to the output in group
// order, which is contig order.  Ties keep the merge order: contig index,
// POS, then the whole line text.
//
// Every temporary file has a unique name (io/TempName.h) and is deleted when
// its group is done, and by the destructor after a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/bam/Contig.h"
#include "readdata/vcf/VCFHeader.h"

class thread_coop;
class VCFWriter;

class VcfSorter {
 public:
  struct Chunk {
    FILE* file = nullptr;
    std::string path;
    int32_t count = 0;
  };
  // One group's task record.
  struct Data {
    virtual ~Data() = default;
    int32_t group = 0;
    int64_t records = 0;
    std::string mergedPath;
  };

  VcfSorter(const std::string& name, const std::vector<Contig>& contigs, const std::string& outputPath,
            int recordsPerChunk, int groupCount);
  // Removes every temporary file left; a sorter not closed writes no output.
  virtual ~VcfSorter();
  VcfSorter(const VcfSorter&) = delete;
  VcfSorter& operator=(const VcfSorter&) = delete;

  virtual void setHeader(const VCFHeader& header);
  // Spills the record lines of `in`; '#' lines, lines without a tab and
  // lines of contigs not in the list are skipped.  A line whose POS is not
  // a number (parseVcfPos) refuses the input with an error naming `source`
  // and the line.
  virtual void addRecords(FILE* in, const char* source = "standard input");
  virtual void addFile(const char* path);
  // Sorts, merges and appends every group, then closes the output.
  virtual void finish();
  virtual void close();

  void mergeGroup(Data* data);
  void appendOutput(VCFWriter& writer, const Data& data);

  std::string tempDir;
  thread_coop* pool = nullptr;

  // Group of each contig index (for tests and callers that plan work).
  const std::vector<int>& contigGroups() const { return contigGroup_; }

 private:
  std::string newTempFile(const std::string& stem);
  void removeTempFile(const std::string& path);

  std::string name_;
  const std::vector<Contig>& contigs_;
  std::string outputPath_;
  std::vector<std::vector<Chunk>> groups_;
  std::vector<int> contigGroup_;
  std::unordered_map<std::string_view, int32_t> contigMap_;
  int32_t recordsPerChunk_;
  VCFHeader* header_ = nullptr;
  std::mutex tempMutex_;
  std::set<std::string> tempFiles_;
};

// Sorts every record of the files into `output`; the header is `header`, or
// that of the first file when null.
void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& files,
                  const char* output, const std::string& tempDir, const VCFHeader* header, thread_coop* pool);
