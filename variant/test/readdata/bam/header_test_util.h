// Inputs with a header given as text, for the merged-header, contig-check
// and read-group tests, and a merge that records what it printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"

namespace headertest {

// A handle whose only content is a header.  The contig table comes from the
// @SQ lines of the text (SN, LN) unless given.  The header is read on
// demand, so the merge's reading step runs.
class TextInput : public BAMHandle {
 public:
  // kReadFails makes readHeader set error 5 and return -1; kNoHeader returns 0 but leaves header
  // unset, which the merge reports as an unreadable header.
  enum Mode { kReadable, kReadFails, kNoHeader };

  // Builds the contig table from the @SQ lines: a missing LN gives length 0, an @SQ without SN
  // adds no entry, and a non-numeric LN makes stoul throw.
  TextInput(const std::string& path, const std::string& text, Mode mode = kReadable)
      : BAMHandle(path.c_str(), "bam"), mode_(mode) {
    std::vector<std::pair<std::string, uint32_t>> targets;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Only lines starting "@SQ" plus a tab are read; substr(4) then skips that prefix.
      if (line.rfind("@SQ\t", 0) != 0) continue;
      std::string sn;
      uint32_t ln = 0;
      std::istringstream fields(line.substr(4));
      for (std::string f; std::getline(fields, f, '\t');) {
        if (f.rfind("SN:", 0) == 0) sn = f.substr(3);
        if (f.rfind("LN:", 0) == 0) ln = uint32_t(std::stoul(f.substr(3)));
      }
      if (!sn.empty()) targets.emplace_back(sn, ln);
    }
    build(text, targets);
  }
  // Takes the contig table as given, so a test can make it differ from the @SQ text.
  TextInput(const std::string& path, const std::string& text,
            const std::vector<std::pair<std::string, uint32_t>>& targets)
      : BAMHandle(path.c_str(), "bam") {
    build(text, targets);
  }
  // h_ owns the arrays and strings made in build.
  ~TextInput() override { BamHeader::destroy(&h_); }

  // header is set only here, so it stays unset until the merge asks for it.
  int32_t readHeader() override {
    if (mode_ == kReadFails) {
      setError(5, "stub read failure");
      return -1;
    }
    if (mode_ == kReadable) header = &h_;
    return 0;
  }
  // Only the header matters; the record and file calls are inert, and read1 returning 0 ends any
  // reading loop at once.
  void open(const char*) override {}
  int32_t close() override { return 0; }
  BAMHandle* clone() override { return nullptr; }
  void startAsync(thread_coop*, IOHandle::BlockCallback, void*, IOHandle::SizeHint) override {}
  FetchState* newFetchState() override { return nullptr; }
  int32_t writeHeader() override { return -1; }
  int32_t rewind() override { return -1; }
  int32_t seekUnplaced() override { return -1; }
  int32_t read1(BamRecord**) override { return 0; }
  int32_t write(BamRecord*) override { return -1; }
  int64_t tell() override { return 0; }
  int32_t seek(int64_t) override { return -1; }
  int32_t flush() override { return 0; }
  int32_t eofSize() override { return 0; }
  const char* indexSuffix() override { return ".bai"; }

 private:
  // memset leaves every field not set here at zero; the arrays get one spare slot, so even zero
  // targets yields non-null arrays, and l_text excludes the NUL that strdup adds.
  void build(const std::string& text, const std::vector<std::pair<std::string, uint32_t>>& targets) {
    std::memset(&h_, 0, sizeof h_);
    h_.n_targets = int32_t(targets.size());
    h_.target_name = static_cast<char**>(std::calloc(targets.size() + 1, sizeof(char*)));
    h_.target_len = static_cast<uint32_t*>(std::calloc(targets.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < targets.size(); ++i) {
      h_.target_name[i] = strdup(targets[i].first.c_str());
      h_.target_len[i] = targets[i].second;
    }
    h_.l_text = uint32_t(text.size());
    h_.text = strdup(text.c_str());
  }
  Mode mode_ = kReadable;
  BamHeader h_;
};

// "@HD ... SO:coordinate" and one @RG line, for inputs whose test is
// elsewhere.
inline std::string hdLine() { return "@HD\tVN:1.6\tSO:coordinate\n"; }
inline std::string rgLine(const std::string& id, const std::string& sample) {
  return "@RG\tID:" + id + "\tSM:" + sample + "\n";
}

// header is null whenever threw is set.
struct Outcome {
  std::unique_ptr<MergedBamHeader> header;
  bool threw = false;
  std::string what;
  std::vector<std::string> lines;  // what the merge printed, one entry per line
};

// getline drops each '\n'; a last line without one still counts, and empty text gives no entries.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// stderr is captured around the constructor and read back after the try, so problems printed
// before a throw are still recorded and the capture always ends.
inline Outcome merge(const std::vector<BAMHandle*>& inputs, bool shared = true,
                     const std::vector<ReadHeaderModifier*>* modifiers = nullptr) {
  Outcome o;
  testing::internal::CaptureStderr();
  try {
    o.header = std::make_unique<MergedBamHeader>(inputs, modifiers, shared);
  } catch (const RuntimeError& e) {
    o.threw = true;
    o.what = e.what();
  }
  o.lines = splitLines(testing::internal::GetCapturedStderr());
  return o;
}

// A mapped record with optional aux bytes.
inline BamRecord* makeRecord(const char* name, int32_t tid, int32_t pos, int32_t mtid,
                             const std::string& aux = "") {
  BamRecord* r = BamRecord::create();
  // BAM packs length << 4 with op 0 for M: 4 << 4 = 64 is 4M, matching the four bases and
  // qualities below.
  uint32_t cigar = 4u << 4;  // 4M
  uint8_t quals[4] = {30, 30, 30, 30};
  BamRecord::set(r, name, int32_t(std::strlen(name)), 0, tid, pos, pos + 4, 60, 1, &cigar, mtid,
                 pos, 0, 4, "ACGT", quals, int32_t(aux.size()),
                 reinterpret_cast<const uint8_t*>(aux.data()));
  return r;
}

// "RGZ<id>\0"
inline std::string rgAux(const std::string& id) { return std::string("RGZ") + id + std::string(1, '\0'); }

}  // namespace headertest
