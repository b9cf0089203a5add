/*
 * Sorts VCF record lines by contig, POS and text through temporary files. addFile and addRecords
 * spread lines over groups of consecutive contigs and write each group into chunk files of at most
 * recordsPerChunk_ lines. finish then handles every non-empty group with mergeGroup: each chunk is
 * sorted in memory and rewritten in place, and the group's chunks are merged into one file.
 * appendOutput appends the groups' files in group order, compressing and indexing them first for a
 * ".gz" output. Every temp name is kept in tempFiles_ under tempMutex_, so whatever remains is
 * removed by removeTempFile or the destructor. The expected order of calls is setHeader, addFile,
 * then close.
 */
#include "readdata/vcf/VcfSorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/TempName.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VCFWriter.h"

// Contigs are split into n consecutive ranges, with the first c % n groups taking one extra. For
// example, 10 contigs in 4 groups give contigs 0–2, 3–5, 6–7 and 8–9. With 3 contigs in 256
// groups, only groups 0–2 get one contig each. Because groups follow contig order, appending them
// in group order keeps the output sorted.
VcfSorter::VcfSorter(const std::string& name, const std::vector<Contig>& contigs, const std::string& outputPath,
                     int recordsPerChunk, int groupCount)
    : name_(name), contigs_(contigs), outputPath_(outputPath), recordsPerChunk_(std::max(1, recordsPerChunk)) {
  int n = std::max(1, groupCount);
  groups_.resize(size_t(n));
  int c = int(contigs.size());
  int q = c / n, r = c - q * n;
  contigGroup_.resize(size_t(c));
  int index = 0;
  for (int g = 0; g < n && index < c; ++g) {
    int take = q + (g < r ? 1 : 0);
    for (int k = 0; k < take; ++k) contigGroup_[size_t(index++)] = g;
  }
  // If a name appears twice, the later index wins.
  for (int i = 0; i < c; ++i) contigMap_[contigs[size_t(i)].name] = i;
}

VcfSorter::~VcfSorter() {
  // Not closed means given up (an input failed): what was spilled is no
  // whole output, so none is written.
  for (auto& chunks : groups_) {
    for (Chunk& ch : chunks) {
      if (ch.file) std::fclose(ch.file);
      ch.file = nullptr;
    }
  }
  // Every temp name still registered is removed here: chunks, merged files and compressed copies.
  for (const std::string& path : tempFiles_) ::removeTempFile(path);
  delete header_;
}

// The name is registered under the mutex, because mergeGroup may run on pool threads at the same
// time.
std::string VcfSorter::newTempFile(const std::string& stem) {
  std::string path = makeTempFile(tempDir, stem, 0);
  std::lock_guard<std::mutex> lock(tempMutex_);
  tempFiles_.insert(path);
  return path;
}

void VcfSorter::removeTempFile(const std::string& path) {
  // Through the run's list, so that a chunk merged away is no longer listed.
  ::removeTempFile(path);
  std::lock_guard<std::mutex> lock(tempMutex_);
  tempFiles_.erase(path);
}

// The header is copied, replacing any earlier one.
void VcfSorter::setHeader(const VCFHeader& header) {
  delete header_;
  header_ = new VCFHeader(header);
}

// Comment lines, lines without a tab and lines of contigs not in the list are dropped silently. A
// bad POS stops the run.
void VcfSorter::addRecords(FILE* in, const char* source) {
  char* line = nullptr;
  size_t cap = 0;
  // Frees getline's buffer on every exit, throws included. It holds a reference, so it sees the
  // buffer that getline or the realloc below last left in line.
  struct Free {
    char*& p;
    ~Free() { std::free(p); }
  } freeLine{line};
  int64_t lineNumber = 0;
  while (true) {
    ssize_t got = ::getline(&line, &cap, in);
    if (got <= 0) break;
    ++lineNumber;
    int n = int(got);
    if (line[0] == '#') continue;
    const char* tab = static_cast<const char*>(std::memchr(line, '\t', size_t(n)));
    if (!tab) continue;
    auto it = contigMap_.find(std::string_view(line, size_t(tab - line)));
    if (it == contigMap_.end()) continue;
    // Checked here, where the line can still be named: the chunks only
    // hold lines that sort.
    if (parseVcfPos(tab + 1) < 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: Invalid position at line %lld of file %s\n", name_.c_str(),
                                       (long long)lineNumber, source));
    }
    int g = contigGroup_[size_t(it->second)];
    std::vector<Chunk>& chunks = groups_[size_t(g)];
    if (chunks.empty()) chunks.emplace_back();
    // A full chunk is closed and a new one started, so no chunk holds more than recordsPerChunk_
    // lines.
    if (chunks.back().count >= recordsPerChunk_) {
      Chunk& full = chunks.back();
      int rc = std::fclose(full.file);
      full.file = nullptr;
      if (rc != 0) {
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", name_.c_str(), full.path.c_str(),
                                         std::strerror(errno)));
      }
      chunks.emplace_back();
    }
    Chunk& chunk = chunks.back();
    // The chunk file is opened on the group's first line after a rollover; its stem carries the
    // group and chunk index, such as "_tmp_2_0".
    if (!chunk.file) {
      char stem[4096];
      std::snprintf(stem, sizeof(stem), "%s_tmp_%d_%d", outputPath_.c_str(), g, int(chunks.size() - 1));
      chunk.path = newTempFile(stem);
      chunk.file = openForWriting(chunk.path, "w");
      if (!chunk.file) {
        throw RuntimeError(ERROR_MESSAGE("%s: Cannot open file %s, %s", name_.c_str(), chunk.path.c_str(),
                                         std::strerror(errno)));
      }
    }
    // A last line without its newline would run into the next line of the
    // chunk: it gets one.
    if (line[n - 1] != '\n') {
      // The line needs n + 2 bytes, for the added newline and the NUL. For example, n = 10 with
      // cap = 11 grows the buffer to 12.
      if (size_t(n) + 1 >= cap) {
        char* grown = static_cast<char*>(std::realloc(line, size_t(n) + 2));
        if (!grown) throw std::bad_alloc();
        line = grown;
        cap = size_t(n) + 2;
      }
      line[n++] = '\n';
      line[n] = '\0';
    }
    if (std::fwrite(line, 1, size_t(n), chunk.file) != size_t(n)) {
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", name_.c_str(), chunk.path.c_str(),
                                       std::strerror(errno)));
    }
    ++chunk.count;
  }
  // ferror tells a read error apart from the end of the file.
  if (std::ferror(in)) {
    throw RuntimeError(ERROR_MESSAGE("%s: %s", name_.c_str(), std::strerror(errno ? errno : EIO)));
  }
}

void VcfSorter::addFile(const char* path) {
  FILE* in = std::fopen(path, "r");
  if (!in) {
    throw RuntimeError(ERROR_MESSAGE("%s: Cannot open file %s, %s", name_.c_str(), path, std::strerror(errno)));
  }
  // The input is closed on failure too before the exception goes on.
  try {
    addRecords(in, path);
  } catch (...) {
    std::fclose(in);
    throw;
  }
  std::fclose(in);
}

void VcfSorter::mergeGroup(Data* data) {
  int g = data->group;
  // The merged name is registered even when the group ends up empty, so the later removal and the
  // destructor cover it.
  data->mergedPath = newTempFile(outputPath_ + "_tmp_" + std::to_string(g));
  const int32_t maxLen = vcfMaxLineLength();
  std::vector<std::string> chunkPaths;
  int64_t total = 0;
  for (Chunk& chunk : groups_[size_t(g)]) {
    FILE* in = std::fopen(chunk.path.c_str(), "r");
    if (!in) {
      throw InvalidArgument(ERROR_MESSAGE("%s: Cannot open file %s, %s", name_.c_str(), chunk.path.c_str(),
                                          std::strerror(errno)));
    }
    std::vector<char*> blocks;
    std::vector<VcfMergeRecord> records;
    records.reserve(size_t(chunk.count));
    char* block = nullptr;
    size_t used = 0;
    char* line = nullptr;
    size_t cap = 0;
    // Frees every block and the line buffer and closes the input on any exit. The input is closed
    // only if it is still open.
    struct Cleanup {
      std::vector<char*>& blocks;
      char*& line;
      FILE*& in;
      ~Cleanup() {
        for (char* b : blocks) std::free(b);
        std::free(line);
        if (in) std::fclose(in);
      }
    } cleanup{blocks, line, in};
    while (true) {
      ssize_t got = ::getline(&line, &cap, in);
      if (got <= 0) break;
      size_t n = size_t(got);
      if (line[0] == '#') continue;
      // The line and its NUL must fit below the limit that the merge reader applies when it reads
      // the chunk back.
      if (n + 1 >= size_t(maxLen) || !std::memchr(line, '\t', n)) {
        throw RuntimeError(ERROR_MESSAGE("%s: %s is corrupted", name_.c_str(), chunk.path.c_str()));
      }
      // Lines are packed into blocks of maxLen bytes, and a new block starts when the next line
      // does not fit.
      if (!block || used + n + 1 > size_t(maxLen)) {
        block = static_cast<char*>(std::malloc(size_t(maxLen)));
        if (!block) throw std::bad_alloc();
        blocks.push_back(block);
        used = 0;
      }
      char* text = block + used;
      std::memcpy(text, line, n + 1);
      used += n + 1;
      const char* tab = static_cast<const char*>(std::memchr(text, '\t', n));
      auto it = contigMap_.find(std::string_view(text, size_t(tab - text)));
      // Unknown-contig lines are copied but not kept as records, so they drop out of the rewritten
      // chunk.
      if (it == contigMap_.end()) continue;
      VcfMergeRecord r;
      r.contig = it->second;
      r.pos = parseVcfPos(tab + 1);
      if (r.pos < 0) throw RuntimeError(ERROR_MESSAGE("%s: %s is corrupted", name_.c_str(), chunk.path.c_str()));
      r.length = int32_t(n);
      // Sorting ignores span; mergeVcfFiles computes spans again when it reads the chunk back.
      r.span = 1;
      r.text = text;
      records.push_back(r);
    }
    if (std::ferror(in)) {
      throw RuntimeError(ERROR_MESSAGE("%s: %s", name_.c_str(), std::strerror(errno ? errno : EIO)));
    }
    // in is cleared right after so that Cleanup does not close it a second time.
    std::fclose(in);
    in = nullptr;
    // Records point into the blocks, so only the small records move during the sort.
    std::sort(records.begin(), records.end(), vcfMergeLess);
    // The sorted lines overwrite the same chunk file.
    FILE* out = openForWriting(chunk.path, "w");
    if (!out) {
      throw InvalidArgument(ERROR_MESSAGE("%s: Cannot open file %s, %s", name_.c_str(), chunk.path.c_str(),
                                          std::strerror(errno)));
    }
    for (const VcfMergeRecord& r : records) {
      if (std::fwrite(r.text, 1, size_t(r.length), out) != size_t(r.length)) {
        int code = errno;
        std::fclose(out);
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", name_.c_str(), chunk.path.c_str(),
                                         std::strerror(code)));
      }
    }
    if (std::fclose(out) != 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", name_.c_str(), chunk.path.c_str(),
                                       std::strerror(errno)));
    }
    chunkPaths.push_back(chunk.path);
    total += chunk.count;
  }
  // With nthreads 0 the merge uses one read-ahead group, no pool and no header. Its inputs are
  // valid because every chunk is now sorted.
  if (total != 0) mergeVcfFiles(name_, contigs_, chunkPaths, data->mergedPath.c_str(), nullptr, 0, nullptr);
  data->records = total;
  // The chunks are removed from disk and from the list.
  for (const std::string& p : chunkPaths) removeTempFile(p);
}

// A group with no records adds nothing to the output, but its merged file and ".idx" are still
// removed.
void VcfSorter::appendOutput(VCFWriter& writer, const Data& data) {
  if (data.records != 0) {
    if (GenomeIndex::hasGzExtension(outputPath_.c_str())) {
      std::string gz = data.mergedPath + ".gz";
      {
        // The names are registered before the files exist, so a failure in compressing or
        // appending still leaves them to the destructor.
        std::lock_guard<std::mutex> lock(tempMutex_);
        tempFiles_.insert(gz);
        tempFiles_.insert(gz + ".tbi");
      }
      compressAndIndexVcf(name_.c_str(), nullptr, data.mergedPath.c_str(), gz.c_str());
      writer.appendFile(gz.c_str());
      removeTempFile(gz);
      removeTempFile(gz + ".tbi");
    } else {
      writer.appendFile(data.mergedPath.c_str());
    }
  }
  removeTempFile(data.mergedPath);
  ::removeTempFile(data.mergedPath + ".idx");
}

void VcfSorter::finish() {
  VCFWriter writer(name_.c_str());
  writer.open(outputPath_.c_str());
  writer.index->setContigs(contigs_);
  if (header_) writer.writeHeader(*header_);
  for (auto& chunks : groups_) {
    for (Chunk& ch : chunks) {
      if (!ch.file) continue;
      // The last chunk of each group is still open, and closing it flushes its lines before
      // mergeGroup reads them.
      int rc = std::fclose(ch.file);
      ch.file = nullptr;
      if (rc != 0) {
        throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", ch.path.c_str(), std::strerror(errno)));
      }
    }
  }
  // Merged files hold a ".idx" beside them: register those names too, so a
  // failure anywhere leaves nothing behind.
  // A group that never received a line adds nothing to the output: it gets
  // no task and no merged file.  With a few contigs in 256 groups, the empty
  // ones' file creations and removals were most of a small sort's time.
  std::vector<std::unique_ptr<Data>> data;
  for (size_t g = 0; g < groups_.size(); ++g) {
    if (groups_[g].empty()) continue;
    data.push_back(std::make_unique<Data>());
    data.back()->group = int32_t(g);
  }
  // ".idx" files are never registered, so after a failure each one has to be removed by name.
  auto cleanupIndex = [&](Data& d) {
    if (!d.mergedPath.empty()) ::removeTempFile(d.mergedPath + ".idx");
  };
  if (pool) {
    std::vector<std::future<void>> tasks;
    for (auto& d : data) {
      Data* p = d.get();
      // Groups merge in parallel on the pool while this thread appends them.
      tasks.push_back(pool->submit([this, p] { mergeGroup(p); }));
    }
    size_t g = 0;
    try {
      for (; g < data.size(); ++g) {
        pool->serve(0);
        // get rethrows a task's failure; results are taken and appended strictly in group order.
        tasks[g].get();
        appendOutput(writer, *data[g]);
      }
    } catch (...) {
      // Let the remaining tasks end before their files are removed.
      for (size_t k = 0; k < tasks.size(); ++k) {
        // Futures already consumed are no longer valid and are skipped; failures of the rest are
        // ignored, since one is already being thrown.
        try {
          if (tasks[k].valid()) tasks[k].get();
        } catch (...) {
        }
      }
      for (auto& d : data) cleanupIndex(*d);
      throw;
    }
  } else {
    try {
      for (auto& d : data) {
        mergeGroup(d.get());
        appendOutput(writer, *d);
      }
    } catch (...) {
      for (auto& d : data) cleanupIndex(*d);
      throw;
    }
  }
  writer.close();
  // Clearing the groups keeps a second close from running finish again and leaves the destructor
  // only temp names to remove.
  groups_.clear();
}

void VcfSorter::close() {
  // groups_ has at least one entry from construction until finish clears it, so only the first
  // close writes the output.
  if (!groups_.empty()) finish();
  delete header_;
  header_ = nullptr;
}

// Sorts with chunks of 1000000 lines spread over 256 contig groups. Without a header, the first
// file supplies one, and an empty file list is rejected. If any file fails, close is never
// reached, and the destructor removes every temp file.
void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& files,
                  const char* output, const std::string& tempDir, const VCFHeader* header, thread_coop* pool) {
  VcfSorter sorter(name, contigs, output, 1000000, 256);
  if (header) {
    sorter.setHeader(*header);
  } else {
    if (files.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: No input files to sort\n", name.c_str()));
    VCFHeader h;
    readVcfHeaderFile(files[0].c_str(), h);
    sorter.setHeader(h);
  }
  sorter.tempDir = tempDir;
  sorter.pool = pool;
  for (const std::string& f : files) sorter.addFile(f.c_str());
  sorter.close();
}
