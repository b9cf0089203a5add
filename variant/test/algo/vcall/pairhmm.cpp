// pairhmm: likelihoods of read/haplotype pairs from a TSV, through one named
// engine and read model, for checks against other implementations.
//
//   pairhmm [--engine NAME] [--model germline[:PCR] | indel[:GOP:GCP]] [--param KEY=VALUE]...
//
// Reads "read<TAB>haplotype<TAB>qualities[<TAB>BI<TAB>BD]" lines on standard
// input (qualities, BI and BD as Phred+33 text; mapping quality 60) and
// writes the log10 likelihood of each pair through
// PairHMM::computeLikelihoods, one "%.12g" line per pair (the model's cap
// applies: "nan" marks a read the model drops).  --engine sets "phmm".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "base/error.h"

namespace {

// A read with BI/BD texts of its own.
class TsvRead : public Read {
 public:
  // baseText owns the bytes that read.bases points into. bi and bd keep the Phred+33 gap-quality
  // texts as given; they are empty when the line had only three fields.
  std::string baseText, bi, bd;
  std::vector<uint8_t> qualValues;
  // Returns null rather than an empty string when the line gave no BI column; the same holds for
  // BD on the next line.
  const char* getInsertionQuals() override { return bi.empty() ? nullptr : bi.c_str(); }
  const char* getDeletionQuals() override { return bd.empty() ? nullptr : bd.c_str(); }
};

// Splits at every tab and keeps empty fields. For example, "A\t\tB" gives {"A", "", "B"}, a line
// without a tab gives one field, and an empty line gives one empty field.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// "germline" gives PCR index 0, "germline:N" gives index N, "indel" gives gap penalties 45/10, and
// "indel:GOP:GCP" uses the given pair. Any other shape, such as "indel:40", throws
// InvalidArgument. Non-numeric numbers read as 0 through atoi.
PairHMM makeModel(const std::string& spec) {
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> p;
    size_t start = 0;
    for (size_t colon; (colon = spec.find(':', start)) != std::string::npos; start = colon + 1)
      p.push_back(spec.substr(start, colon - start));
    p.push_back(spec.substr(start));
    return p;
  }();
  if (parts[0] == "germline" && parts.size() <= 2)
    return PairHMM::germline(parts.size() == 2 ? std::atoi(parts[1].c_str()) : 0);
  if (parts[0] == "indel" && (parts.size() == 1 || parts.size() == 3))
    return parts.size() == 3 ? PairHMM::pileupIndel(uint8_t(std::atoi(parts[1].c_str())), uint8_t(std::atoi(parts[2].c_str())))
                             : PairHMM::pileupIndel(45, 10);
  throw InvalidArgument(ERROR_MESSAGE("pairhmm: unknown model '%s' (germline[:PCR], indel[:GOP:GCP])", spec.c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string modelSpec = "germline";
    PairHMM::ParamMap params;
    // Every option takes a value, so each pass consumes two arguments. An option given as the last
    // argument stops the program with status 2.
    for (int k = 1; k < argc; ++k) {
      const std::string arg = argv[k];
      if (k + 1 >= argc) {
        std::fprintf(stderr, "pairhmm: %s needs a value\n", arg.c_str());
        return 2;
      }
      const std::string value = argv[++k];
      if (arg == "--engine") {
        // The engine is chosen through the "phmm" environment variable, which is set before
        // checkEngineChoice reads it.
        setenv("phmm", value.c_str(), 1);
      } else if (arg == "--model") {
        modelSpec = value;
      } else if (arg == "--param" && value.find('=') != std::string::npos) {
        // The key ends at the first '='. The value goes through strtod, so text that is not a
        // number becomes 0, and a repeated key keeps its last value. A --param without '=' falls
        // through to the unknown-option branch.
        params[value.substr(0, value.find('='))] = std::strtod(value.c_str() + value.find('=') + 1, nullptr);
      } else {
        std::fprintf(stderr, "pairhmm: unknown option %s\n", arg.c_str());
        return 2;
      }
    }
    // The engine name is checked once, before any input is read.
    PairHMM::checkEngineChoice("pairhmm");
    PairHMM hmm = makeModel(modelSpec);
    if (!hmm.setParams(params)) {
      std::fprintf(stderr, "pairhmm: invalid --param settings\n");
      return 1;
    }
    // Each input line is one pair and gets its own output line at once, so output order matches
    // input order.
    for (std::string line; std::getline(std::cin, line);) {
      const std::vector<std::string> f = split(line);
      if (f.size() != 3 && f.size() != 5) {
        std::fprintf(stderr, "pairhmm: expected 3 or 5 fields: %s\n", line.c_str());
        return 1;
      }
      TsvRead read;
      read.baseText = f[0];
      // Phred+33 decoding: for example, 'I' (73) becomes 40.
      for (char c : f[2]) read.qualValues.push_back(uint8_t(c - 33));
      if (f.size() == 5) read.bi = f[3], read.bd = f[4];
      // BD's length is checked only when BI is non-empty. The haplotype field must not be empty.
      if (read.baseText.empty() || read.qualValues.size() != read.baseText.size() ||
          (!read.bi.empty() && (read.bi.size() != read.baseText.size() || read.bd.size() != read.baseText.size())) ||
          f[1].empty()) {
        std::fprintf(stderr, "pairhmm: read, qualities, BI and BD must have one value per base: %s\n", line.c_str());
        return 1;
      }
      read.bases = read.baseText.data();
      read.quals = read.qualValues.data();
      read.len = int32_t(read.baseText.size());
      read.mapq = 60;
      read.name = "read";
      // One clip covers the whole read, from offset 0 to its length.
      std::vector<ReadClip> clips(1);
      clips[0].read = &read;
      clips[0].eoff = read.len;
      clips[0].eloc = uint32_t(read.len);
      const std::vector<Allele> haps = {Allele(f[1].c_str(), int32_t(f[1].size()))};
      double value = 0;
      // Computes only read row [0, 1) against the single haplotype, writing into value.
      PairHMM::computeLikelihoods(&hmm, clips, haps, &value, 0, 1, 0);
      std::printf("%.12g\n", value);
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
