// Input preparation: every gVCF is opened with its index, checked against
// the reference and merged into the output header, with one merged sample
// per input column (columns are never shared, even under one name) and a
// ploidy per sample from the input's first GT.  Many inputs are opened in
// parallel groups on the run's pool; the groups' headers are then merged in
// input order, so the result does not depend on the grouping.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/DUDOvover.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/fasta/FAHandle.h"

namespace {

// Above this many inputs the index keeps a contig's bins only while it is
// read, and progress lines report the memory.
constexpr size_t kManyInputs = 100;

void printMemory(const char* what) {
  std::fprintf(stderr, "%s (mem %ldMB)\n", what, long(peakMemoryBytes() >> 20));
}

bool isGvcf(const VCFHeader& h) {
  size_t iter = 0;
  if (!h.findLine("ALT", "NON_REF", iter)) return false;
  iter = 0;
  if (!h.findLine("INFO", "END", iter)) return false;
  for (const std::string& m : h.metaLines)
    if (m.compare(0, 9, "GVCFBlock") == 0) return true;
  return false;
}

// The number of alleles a GT value names: "." is one missing allele.
int gtPloidy(const char* value, size_t length) {
  if (length == 1 && value[0] == '.') return 1;
  int n = 1;
  for (size_t i = 0; i < length; ++i)
    if (value[i] == '/' || value[i] == '|') ++n;
  return n;
}

// Sets the ploidy of each sample column of the record from its GT value;
// columns without GT keep theirs.
void readPloidies(const VCFCache::Event& record, const std::vector<int>& columns, std::vector<int>& ploidies) {
  if (!record.hasColumn(8)) return;
  const char* format = record.column(8);
  int gtField = -1;
  int field = 0;
  for (const char* key = format;; ++field) {
    const char* colon = std::strchr(key, ':');
    const size_t length = colon ? size_t(colon - key) : std::strlen(key);
    if (length == 2 && std::memcmp(key, "GT", 2) == 0) {
      gtField = field;
      break;
    }
    if (!colon) break;
    key = colon + 1;
  }
  if (gtField < 0 || !record.hasColumn(9)) return;
  const char* column = record.column(9);
  for (size_t k = 0; k < columns.size() && *column; ++k) {
    const char* columnEnd = std::strchr(column, '\t');
    if (!columnEnd) columnEnd = column + std::strlen(column);
    const char* value = column;
    for (int f = 0; f < gtField && value < columnEnd; ++f) {
      const char* colon = static_cast<const char*>(std::memchr(value, ':', size_t(columnEnd - value)));
      value = colon ? colon + 1 : columnEnd;
    }
    if (value < columnEnd) {
      const char* colon = static_cast<const char*>(std::memchr(value, ':', size_t(columnEnd - value)));
      const char* valueEnd = colon ? colon : columnEnd;
      ploidies[size_t(columns[k])] = gtPloidy(value, size_t(valueEnd - value));
    }
    if (*columnEnd != '\t') break;
    column = columnEnd + 1;
  }
}

// Ploidies grow to cover every index of `columns`, new samples diploid.
void growPloidies(const std::vector<int>& columns, std::vector<int>& ploidies) {
  if (columns.empty()) return;
  const int largest = *std::max_element(columns.begin(), columns.end());
  if (size_t(largest) + 1 > ploidies.size()) ploidies.resize(size_t(largest) + 1, 2);
}

}  // namespace

void prepareInputs(const std::vector<std::string>& paths, size_t first, size_t last,
                   const GenomeIndex::Param& params, std::vector<VCFCache*>& caches, VCFHeader& header,
                   std::vector<std::vector<int>>& sampleIndex, std::vector<int>& ploidies,
                   const std::vector<Contig>& refContigs, const std::map<std::string, int32_t>& refContigIndex) {
  for (size_t i = first; i < last; ++i) {
    const char* path = paths[i].c_str();
    caches[i] = new VCFCache(path, params);
    VCFHeader own;
    std::vector<char> buffer;
    const VCFCache::Event* firstRecord = caches[i]->readHeaderAndFirst(own, buffer);
    if (!caches[i]->checkHeaderContigs(own, refContigs, refContigIndex, true))
      throw InvalidArgument(ERROR_MESSAGE("contigs in vcf %s are not compatible with the reference", path));
    if (!isGvcf(own)) throw InvalidArgument(ERROR_MESSAGE("Input file %s is not a gvcf file", path));
    if (!header.merge(own, sampleIndex[i])) throw InvalidArgument(ERROR_MESSAGE("Incompatible input file %s", path));
    growPloidies(sampleIndex[i], ploidies);
    if (firstRecord) readPloidies(*firstRecord, sampleIndex[i], ploidies);
  }
}

void DUDOvover::mergeVCFHeaders() {
  std::vector<Contig> refContigs;
  std::map<std::string, int32_t> refContigIndex;
  ctx->reference->getContigs(refContigs, refContigIndex);
  const size_t n = inputs.size();
  sampleIndex.assign(n, {});
  caches.assign(n, nullptr);
  GenomeIndex::Param params;
  params.wideBins = true;
  params.loadOnDemand = n > kManyInputs;

  thread_coop* pool = ctx->pool;
  const size_t workers = pool ? size_t(std::max(pool->workerCount(), 1)) : 0;
  if (!pool || workers <= 1) {
    prepareInputs(inputs, 0, n, params, caches, header, sampleIndex, ploidies, refContigs, refContigIndex);
  } else {
    if (n > kManyInputs) printMemory("Preparing input files");
    struct Group {
      size_t first, last;
      VCFHeader header;
      std::vector<int> ploidies;
    };
    const size_t q = (n + workers - 1) / workers;
    std::vector<Group> groups;
    for (size_t g = 0, from = 0; g < workers && from < n; ++g) {
      const size_t size = g < n - workers * (q - 1) ? q : q - 1;
      groups.push_back({from, std::min(n, from + size), header, {}});
      from += size;
    }
    std::vector<std::future<void>> futures;
    for (Group& g : groups)
      futures.push_back(pool->submit([&, gp = &g] {
        prepareInputs(inputs, gp->first, gp->last, params, caches, gp->header, sampleIndex, gp->ploidies, refContigs,
                      refContigIndex);
      }));
    // Every task must have ended before the first failure (in input order)
    // is raised, so that none still writes into what is being unwound; a
    // task run here rethrows from serve, but its future holds the failure.
    for (std::future<void>& f : futures)
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        try {
          pool->serve(0);
        } catch (...) {
        }
      }
    for (std::future<void>& f : futures) f.get();

    if (n > kManyInputs) printMemory("Merging input headers");
    for (Group& g : groups) {
      std::vector<int> merged;
      if (!header.merge(g.header, merged))
        throw InvalidArgument(
            ERROR_MESSAGE("%s: Incompatible input file %s", name.c_str(), inputs[g.first].c_str()));
      for (size_t i = g.first; i < g.last; ++i)
        for (int& s : sampleIndex[i]) s = merged[size_t(s)];
      for (size_t s = 0; s < g.header.samples.size(); ++s) {
        const int to = merged[s];
        if (size_t(to) >= ploidies.size()) ploidies.resize(size_t(to) + 1, 2);
        if (s < g.ploidies.size()) ploidies[size_t(to)] = g.ploidies[s];
      }
    }
    if (n > kManyInputs) printMemory("Input files ready");
  }
  if (ploidies.size() != header.samples.size())
    throw RuntimeError(ERROR_MESSAGE("%s: %zu sample ploidies for %zu samples", name.c_str(), ploidies.size(),
                                     header.samples.size()));

  std::map<std::string, int> uses;
  for (const std::string& s : header.samples) ++uses[s];
  const bool repeated = std::any_of(uses.begin(), uses.end(), [](const auto& u) { return u.second > 1; });
  if (repeated && !uniquifySamples) {
    for (size_t i = 0; i < n; ++i)
      for (int s : sampleIndex[i]) {
        const std::string& sample = header.samples[size_t(s)];
        if (uses[sample] > 1)
          std::fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(), sample.c_str(),
                       inputs[i].c_str());
      }
    throw InvalidArgument(ERROR_MESSAGE("%s: Duplicate sample names", name.c_str()));
  }
  if (repeated) header.uniquifySamples();

  samples = std::move(header.samples);
  header.samples.clear();
  sampleIds.assign(samples.size(), -1);
  sampleIndexById.clear();
  std::erase_if(header.metaLines, [](const std::string& m) {
    return m.compare(0, 9, "GVCFBlock") == 0 && m.find('=', 9) != std::string::npos;
  });
  header.removeLine("ALT", "NON_REF");
  header.removeLine("FILTER", "LowQual");
  header.removeInfo("END");

  infoAnnotations.clear();
  formatAnnotations.clear();
  for (const char* key : {"AC", "AF", "AN"}) addInfoAnnotation(key);
  std::vector<std::string> infoKeys, formatKeys;
  if (auto it = header.definitions.find("INFO"); it != header.definitions.end())
    for (const VCFHeader::Definition& d : it->second) infoKeys.push_back(d.id);
  if (auto it = header.definitions.find("FORMAT"); it != header.definitions.end())
    for (const VCFHeader::Definition& d : it->second) formatKeys.push_back(d.id);
  for (const std::string& key : infoKeys) addInfoAnnotation(key);
  for (const std::string& key : formatKeys) addFormatAnnotation(key);
  if (!annotations.empty()) setAnnotations(annotations);
}
