// ReadWriter: writes the reads of all inputs, after the run's read filters
// and its own output filters, into one coordinate-sorted, indexed BAM.
//
// Every shard goes to a headerless temporary piece written by the walker
// that owns it; the output thread appends the pieces in shard order to the
// final file, which got its header in init.  A read is written by the step
// that holds its start, so however the genome is cut into steps, shards and
// intervals each read is written once (see exec for the one exception at the
// start of an interval).
//
// Algorithms that write reads of their own derive from this class through
// the second constructor and fill in what they need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/read/Read.h"

class BamHeaderBuilder;
class Read;
class ReadFilter;

class ReadWriterAlgo : public Algo {
 public:
  class Result : public Algo::Result, public ParallelReadWriter::Result {
   public:
    Result(std::string path, WriterDataImpl* data) : ParallelReadWriter::Result(std::move(path), data) {}
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, ReadWriterAlgo* algo, ReadWriter* writer)
        : Algo::Engine(ctx, algo), writer(writer), scratch_(BamRecord::create()) {}
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    virtual int32_t write(BamRecord* record) { return writer->write(record); }

    ReadWriter* writer;  // owned; reopened on a new piece at every begin

   protected:
    // The lowest start a read written by a step beginning at `pos` may
    // have, so that each read is written once.
    uint32_t onceBound(int32_t pos) const;
    // Filters and writes `reads`, skipping those that start below `bound`.
    void writeReads(ReadList& reads, uint32_t bound);
    // Removes the run's output before reporting a failed write: a run that
    // cannot complete must not leave a file that passes for its result.
    [[noreturn]] void failWrite();
    BamRecord* scratch_;  // one record reused for every read written
  };

  // The "ReadWriter" algorithm: options, then the output path.
  ReadWriterAlgo(const AlgoContext& ctx, int32_t argc, char** argv);
  // For subclasses: nothing parsed, no options, traversal mode only.
  ReadWriterAlgo(const AlgoContext& ctx, const char* name);
  ~ReadWriterAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  bool ignoreNoCoor() const override { return false; }
  void report(RunSummary& summary) override;

  virtual void setCommandLine(int32_t argc, char** argv);
  virtual void addProgramRecord(BamHeaderBuilder* builder);
  // `read`, or null when an output filter drops it.
  virtual Read* filterForOutput(Read* read);

  // The CL text of the output's @PG record: the driver command line without
  // its --shard options, then " --algo" and the segment, whose last word (the
  // output) becomes a fixed marker in sharded runs.
  static std::string buildProgramCommandLine(const std::string& commandLine, int32_t argc, char** argv);

  BamHeader* outputHeader = nullptr;  // owned, from init to finish
  std::string programCommandLine;
  std::string outputPath;
  std::string outputFormat;
  WriterOptions writerOptions;
  ParallelReadWriter* parallelWriter = nullptr;  // owned, from init to finish
  int32_t readMask = 0;  // flag-word bits of reads never handed out
  std::vector<ReadFilter*> outputFilters;  // owned, in command-line order

 private:
  void addOutputFilter(const char* className, const char* optionName, const char* text);
};
