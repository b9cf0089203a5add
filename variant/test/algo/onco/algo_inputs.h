// An algorithm built in the test's own process over a tumour and a normal
// BAM, as the driver would build it for a segment of its command line, so
// that option handling can be checked without a run:
//
//   AlgoInputs<Somalyx> in(ref, tumorBam, normalBam, {"Somalyx", "--tumor_sample", "T", "--normal_sample", "N"});
//   std::unique_ptr<Somalyx> algo = in.build({"--prune_factor", "0"});
//   in.expectRefused(refusals);
#pragma once

#include <getopt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/ReadCache.h"
#include "testutil.h"

template <typename Algo>
class AlgoInputs {
 public:
  // `head`: the algorithm's name and the options every build starts with.
  AlgoInputs(const std::string& ref, const std::string& tumor, const std::string& normal,
             std::vector<std::string> head)
      : fasta(ref.c_str()), head_(std::move(head)) {
    for (const std::string& bam : {tumor, normal}) bams.emplace_back(openAlignmentFile(bam.c_str(), &fasta, true));
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bams[0].get(), bams[1].get()});
    ctx.reference = &fasta;
    ctx.reads = cache.get();
    ctx.commandLine = "driver";
  }

  // The algorithm with `words` after the head, writing into the test's folder.
  std::unique_ptr<Algo> build(std::vector<std::string> words) {
    words.insert(words.begin(), head_.begin(), head_.end());
    words.push_back(dir / "out.vcf.gz");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    optind = 1;
    return std::make_unique<Algo>(ctx, int32_t(words.size()), argv.data());
  }

  // Options that construction refuses, with a part of each message.
  struct Refusal {
    std::vector<std::string> options;
    std::string message;
  };
  template <size_t N>
  void expectRefused(const Refusal (&cases)[N]) {
    for (const Refusal& c : cases) {
      try {
        build(c.options);
        ADD_FAILURE() << c.message;
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
  }

  testutil::TempDir dir;
  FAHandle fasta;
  std::vector<std::unique_ptr<BAMHandle>> bams;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;

 private:
  std::vector<std::string> head_;
};
