// Splits a multi-sample VCF output by sample group: a main output with the
// site columns of every record (CHROM to INFO) and one output per group with
// CHROM, POS, five "." columns, a link INFO, FORMAT and the group's sample
// columns.  The lines of one record carry the same INFO entry RECID=n in
// every output, n counting records from 0 over the whole run.
//
// Shards write complete records through plain GVCFWriter clones; the split
// happens when the main writer copies each shard part into the outputs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/GVCFWriter.h"

class VCFSplitWriter : public GVCFWriter {
 public:
  using GVCFWriter::GVCFWriter;
  ~VCFSplitWriter() override;

  // Opens the main output at `path` and one output per group, named by the
  // group (group name -> sample columns of the input, 0-based).
  void open(const char* path, const std::map<std::string, std::vector<int>>& groups);
  using GVCFWriter::open;
  // Copies one part, splitting every record line into the outputs.
  void appendPart(IOHandle* src, const GenomeIndex::ContigIndex& part) override;
  void close() override;
  void writeHeader(const VCFHeader& header) override;
  int setAsync(thread_coop* pool) override;

  static constexpr int32_t kLastOfGroup = 1 << 30;

  std::vector<std::string> groupNames;
  std::vector<int32_t> smgrps;  // per sample column: group, bit 30 on a group's last; -1 none
  std::vector<VCFWriter*> groupWriters;
  uint32_t recordId = 0;

 protected:
  // Shards write complete records: a clone is a plain gVCF writer.
  VCFWriter* create() const override { return new GVCFWriter(name.c_str(), param); }

 private:
  // The main line and the group lines of one record line, and its span.
  void splitLine(const char* line, size_t length, std::vector<std::string>& groupLines, std::string& mainLine,
                 std::pair<uint32_t, uint32_t>& span);
};
