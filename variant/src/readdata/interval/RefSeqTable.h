// An in-memory RefSeq gene model read from a refGene-layout table (one
// transcript per line, 0-based half-open coordinates).  Only coding
// transcripts whose CDS is known at both ends ("incmpl" or "cmpl") are
// kept; queries name the genes whose kept transcripts have an exon
// overlapping an interval.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class RefSeqTable {
 public:
  struct Gene;
  struct Transcript {
    std::string name;
    std::string contig;
    int32_t txStart = 0, txEnd = 0, cdsStart = 0, cdsEnd = 0, exonCount = 0;
    std::vector<int32_t> exonStarts, exonEnds;
    int32_t cdsStartStat = 0, cdsEndStat = 0;  // 0 none, 1 unk, 2 incmpl, 3 cmpl
    Gene* gene = nullptr;
  };
  struct Gene {
    int32_t index = 0;  // order of first appearance among kept transcripts
    std::string name;
    std::vector<Transcript*> transcripts;
  };

  RefSeqTable() = default;
  ~RefSeqTable();
  RefSeqTable(const RefSeqTable&) = delete;
  RefSeqTable& operator=(const RefSeqTable&) = delete;

  // Reads the table; false after one message on standard error.  What was
  // filed before a failing line stays.
  bool load(const char* path);
  // Genes with a kept transcript having an exon that overlaps [start, end):
  // each gene once in the order of its first such transcript, or one entry
  // per transcript with `multiple`.  True when any.
  bool query(const char* contig, int32_t start, int32_t end, std::vector<const Gene*>& out, bool multiple) const;
  // Kept transcripts of the contig, in file order, overlapping [start, end)
  // with their span and with an exon.
  bool transcriptsOverlapping(const char* contig, int32_t start, int32_t end,
                              std::vector<const Transcript*>& out) const;

  const std::vector<Gene*>& genesByIndex() const { return byIndex_; }
  const Gene* gene(const std::string& name) const {
    auto it = genes_.find(name);
    return it == genes_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::vector<Transcript*>> contigs_;
  std::map<std::string, Gene> genes_;
  std::vector<Gene*> byIndex_;
};
