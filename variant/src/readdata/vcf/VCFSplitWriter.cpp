/*
 * Splits a VCF stream into a sites-only main file and one file per sample group. open maps each
 * sample column to a group and opens one writer per group, and writeHeader gives each file its
 * sample list. appendPart reads a byte range of a temp file and turns each record into a main line
 * plus one line per group. All of them carry the same RECID and are indexed with the same span.
 * close finishes the group contig indexes and closes every writer.
 */
#include "readdata/vcf/VCFSplitWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "readdata/io/BGZFHandle.h"

namespace {

// The record's exclusive end: INFO END (at its start or after a ';', the
// number followed by ';' or the column end), else POS - 1 + REF length.
uint32_t recordEnd(const std::string& info, uint32_t pos, size_t refLength) {
  // Scanning resumes only after a ';', so END= is matched at a field start and "XEND=5" is
  // ignored. "DP=3;END=150" gives 150.
  for (size_t p = 0; p + 4 <= info.size();) {
    if (info.compare(p, 4, "END=") == 0) {
      char* stop = nullptr;
      unsigned long v = std::strtoul(info.c_str() + p + 4, &stop, 10);
      if (stop != info.c_str() + p + 4 && (*stop == ';' || *stop == '\0')) return uint32_t(v);
    }
    size_t semi = info.find(';', p);
    if (semi == std::string::npos) break;
    p = semi + 1;
  }
  // POS 100 with REF "ACG" gives 99 + 3 = 102, the 0-based exclusive end.
  return pos - 1 + uint32_t(refLength);
}

struct SplitError {
  std::string message;
};

}  // namespace

VCFSplitWriter::~VCFSplitWriter() {
  for (VCFWriter* w : groupWriters) delete w;
}

void VCFSplitWriter::open(const char* file, const std::map<std::string, std::vector<int>>& groups) {
  VCFWriter::open(file);
  for (const auto& [group, columns] : groups) {
    // Group indexes follow map order, i.e. group names, in step with groupWriters and groupNames.
    int32_t index = int32_t(groupNames.size());
    auto* w = new VCFWriter(name.c_str());
    groupWriters.push_back(w);
    w->open(group.c_str());
    int last = -1;
    for (int c : columns) {
      if (c < 0) continue;
      // smgrps maps a sample column to its group index, with -1 for ungrouped columns.
      if (smgrps.size() < size_t(c) + 1) smgrps.resize(size_t(c) + 1, -1);
      if (smgrps[size_t(c)] != -1) {
        throw InvalidArgument(
            ERROR_MESSAGE("%s: sample column %d is placed in two groups\n", name.c_str(), c));
      }
      smgrps[size_t(c)] = index;
      last = std::max(last, c);
    }
    // The group's highest column carries kLastOfGroup; readers mask it off with ~kLastOfGroup.
    if (last >= 0) smgrps[size_t(last)] |= kLastOfGroup;
    groupNames.push_back(group);
  }
  recordId = 0;
}

void VCFSplitWriter::writeHeader(const VCFHeader& header) {
  VCFHeader sites = header;
  sites.samples.clear();
  VCFWriter::writeHeader(sites);
  for (size_t g = 0; g < groupWriters.size(); ++g) {
    VCFHeader h = header;
    h.samples.clear();
    for (size_t j = 0; j < header.samples.size() && j < smgrps.size(); ++j) {
      // Samples are listed in column order, the order splitLine appends them.
      if (smgrps[j] >= 0 && (smgrps[j] & ~kLastOfGroup) == int32_t(g)) h.samples.push_back(header.samples[j]);
    }
    groupWriters[g]->writeHeader(h);
  }
}

int VCFSplitWriter::setAsync(thread_coop* pool) {
  for (VCFWriter* w : groupWriters) w->setAsync(pool);
  return VCFWriter::setAsync(pool);
}

void VCFSplitWriter::close() {
  // Each group's open contig index is added when it holds records, otherwise deleted.
  VCFWriter::close();
  for (VCFWriter* w : groupWriters) {
    if (w->current) {
      w->queue.flush();
      w->current->finish();
      if (w->current->count > 0) w->index->addContigIndex(w->current);
      else delete w->current;
      w->current = nullptr;
    }
  }
  std::vector<VCFWriter*> writers;
  // Emptying the list first leaves the destructor nothing to delete if a close throws.
  writers.swap(groupWriters);
  groupNames.clear();
  smgrps.clear();
  std::string failure;
  for (VCFWriter* w : writers) {
    try {
      w->close();
    } catch (const Exception& e) {
      // Every writer is closed and deleted even after a failure; only the first message is
      // rethrown.
      if (failure.empty()) failure = e.what();
    }
    delete w;
  }
  if (!failure.empty()) throw RuntimeError(failure);
}

void VCFSplitWriter::splitLine(const char* line, size_t length, std::vector<std::string>& groupLines,
                               std::string& mainLine, std::pair<uint32_t, uint32_t>& span) {
  // Columns without the line end.
  size_t end = length;
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  std::vector<std::string_view> cols;
  size_t p = 0;
  while (true) {
    const void* tab = std::memchr(line + p, '\t', end - p);
    size_t stop = tab ? size_t(static_cast<const char*>(tab) - line) : end;
    cols.emplace_back(line + p, stop - p);
    if (!tab) break;
    p = stop + 1;
  }
  // The thrown SplitError is collected by appendPart.
  if (cols.size() < 2 || cols[0] != current->name) {
    throw SplitError{ERROR_MESSAGE("%s: corrupted temp file, no POS column at record %d\n", name.c_str(),
                                   int(recordId))};
  }
  uint64_t pos = 0;
  bool digits = !cols[1].empty();
  for (char c : cols[1]) {
    if (c < '0' || c > '9') digits = false;
    else pos = pos * 10 + uint64_t(c - '0');
  }
  // POS must be all digits in 1..0xFFFFFFFF, so pos - 1 fits a 32-bit start.
  if (!digits || pos == 0 || pos > 0xFFFFFFFFull || cols.size() < 3) {
    throw SplitError{ERROR_MESSAGE("%s: corrupted temp file, invalid POS column at record %d\n", name.c_str(),
                                   int(recordId))};
  }
  char recid[64];
  std::snprintf(recid, sizeof(recid), "RECID=%d;", int(recordId));
  std::string info = cols.size() > 7 ? std::string(cols[7]) : std::string(".");

  mainLine.clear();
  for (size_t c = 0; c < 7; ++c) {
    mainLine.append(c < cols.size() ? cols[c] : std::string_view("."));
    mainLine += '\t';
  }
  // With recordId 7, INFO "." becomes "RECID=7" and "DP=3" becomes "RECID=7;DP=3". strlen - 1
  // drops the trailing ';'.
  if (info == ".") mainLine.append(recid, std::strlen(recid) - 1);
  else mainLine.append(recid).append(info);
  mainLine += '\n';

  for (std::string& g : groupLines) {
    g.clear();
    // A group line keeps CHROM and POS and puts '.' in ID through FILTER. Its INFO is the RECID
    // linking it to the main line.
    g.append(cols[0]).append("\t").append(cols[1]).append("\t.\t.\t.\t.\t.\t");
    g.append(recid, std::strlen(recid) - 1);
    if (cols.size() > 8) g.append("\t").append(cols[8]);
  }
  for (size_t c = 9; c < cols.size(); ++c) {
    size_t j = c - 9;
    // Sample columns start at 9, and an ungrouped column is dropped.
    if (j >= smgrps.size() || smgrps[j] < 0) continue;
    std::string& g = groupLines[size_t(smgrps[j] & ~kLastOfGroup)];
    g.append("\t").append(cols[c]);
  }
  for (std::string& g : groupLines) g += '\n';

  uint32_t start = uint32_t(pos - 1);
  uint32_t recEnd = recordEnd(info, uint32_t(pos), cols.size() > 3 ? cols[3].size() : 0);
  // An empty span, as from an empty REF without END, is widened to one base.
  if (recEnd <= start) recEnd = start + 1;
  span = {start, recEnd};
}

void VCFSplitWriter::appendPart(IOHandle* src, const GenomeIndex::ContigIndex& part) {
  const std::string& contig = current->name;
  // Group contigs follow the main contig.
  for (VCFWriter* w : groupWriters) {
    // A writer already on this contig keeps its index. Otherwise its old index is finished and a
    // new one starts at the handle's offset.
    if (w->current && w->current->name == contig) continue;
    if (w->current) {
      w->queue.flush();
      w->current->finish();
      if (w->current->count > 0) w->index->addContigIndex(w->current);
      else delete w->current;
      w->current = nullptr;
    }
    w->current = w->index->newContigIndex(contig.c_str());
    w->current->setStart(w->out->seek(0, 1));
  }

  std::vector<std::string> messages;
  std::vector<std::string> groupLines(groupWriters.size());
  std::string mainLine, line;
  std::vector<char> buffer(65536);
  const bool compressed = dynamic_cast<BGZFHandle*>(src) != nullptr;
  try {
    if (src->seek(part.startOffset, 0) < 0) {
      throw SplitError{ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), src->errorText())};
    }
    while (src->seek(0, 1) < part.endOffset) {
      line.clear();
      while (true) {
        int64_t n = src->read_until(buffer.data(), buffer.size(), '\n');
        if (n <= 0) {
          throw SplitError{ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(),
                                         n < 0 || src->errorCode() ? src->errorText() : "truncated")};
        }
        line.append(buffer.data(), size_t(n));
        if (buffer[size_t(n) - 1] == '\n') break;
      }
      // (A BGZF position past a block's end may name the next block's start
      // instead, so only plain positions tell a part that ends inside a line.)
      if (!compressed && src->seek(0, 1) > part.endOffset) {
        throw SplitError{ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), "truncated")};
      }
      // '#' lines go only to the main file, with no RECID or index entry.
      if (line[0] == '#') {
        out->write(line.data(), line.size());
        continue;
      }
      std::pair<uint32_t, uint32_t> span;
      splitLine(line.data(), line.size(), groupLines, mainLine, span);
      out->write(mainLine.data(), mainLine.size());
      queue.add(span.first, span.second);
      for (size_t g = 0; g < groupWriters.size(); ++g) {
        groupWriters[g]->out->write(groupLines[g].data(), groupLines[g].size());
        groupWriters[g]->queue.add(span.first, span.second);
      }
      // recordId is not reset per part, so RECIDs run across the whole file.
      ++recordId;
    }
  } catch (const SplitError& e) {
    messages.push_back(e.message);
  } catch (const RuntimeError& e) {
    messages.push_back(e.what());
  }
  // Write errors on every handle are gathered with any read or split error, printed to stderr,
  // then raised as one RuntimeError.
  for (size_t g = 0; g < groupWriters.size(); ++g) {
    IOHandle* o = groupWriters[g]->out;
    if (o->errorCode()) {
      messages.push_back(ERROR_MESSAGE("%s: Failed to write to file %s, %s\n", name.c_str(), groupNames[g].c_str(),
                                       o->errorText()));
    }
  }
  if (out->errorCode()) {
    messages.push_back(
        ERROR_MESSAGE("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->errorText()));
  }
  if (!messages.empty()) {
    for (const std::string& m : messages) std::fputs(m.c_str(), stderr);
    throw RuntimeError(ERROR_MESSAGE("%s: Error splitting output", name.c_str()));
  }
}
