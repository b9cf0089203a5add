#include "readdata/fasta/FAHandle.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "readdata/cram/CramRef.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"

namespace {

constexpr uint64_t kUnknownPosition = ~uint64_t(0);

// Reads one unsigned decimal number after optional white space; false when
// there is none or it does not fit in `max`.
bool parseUnsigned(const char*& p, const char* end, uint64_t max, uint64_t& out) {
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t v = 0;
  for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    uint64_t d = uint64_t(*p - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// One `.fai` line (without its newline) into name and entry; false when it
// is malformed.  A contig with bases must have bases on its lines, and a line
// is never narrower than its bases: otherwise the position arithmetic of a
// fetch would divide by zero or read the wrong bytes.
bool parseFaiLine(const char* line, size_t n, std::string& name, FaiEntry& e) {
  const char* end = line + n;
  const char* tab = static_cast<const char*>(std::memchr(line, '\t', n));
  if (!tab) return false;
  const char* nameEnd = line;
  while (nameEnd < tab && std::isgraph(static_cast<unsigned char>(*nameEnd))) ++nameEnd;
  name.assign(line, nameEnd);
  const char* p = tab + 1;
  uint64_t length, offset, lineBases, lineWidth;
  if (!parseUnsigned(p, end, UINT32_MAX, length) || !parseUnsigned(p, end, UINT64_MAX, offset) ||
      !parseUnsigned(p, end, UINT32_MAX, lineBases) || !parseUnsigned(p, end, UINT32_MAX, lineWidth))
    return false;
  if ((length > 0 && lineBases == 0) || lineWidth < lineBases) return false;
  e.length = uint32_t(length);
  e.offset = offset;
  e.lineBases = uint32_t(lineBases);
  e.lineWidth = uint32_t(lineWidth);
  return true;
}

// True when the first bytes are a BGZF block header (gzip with the "BC"
// extra subfield); *gzip tells whether they are gzip at all.
bool looksLikeBgzf(IOHandle* stream, bool* gzip) {
  uint8_t h[16];
  int64_t n = 0;
  while (n < 16) {
    int64_t r = stream->read(h + n, size_t(16 - n));
    if (r <= 0) break;
    n += r;
  }
  *gzip = n >= 2 && h[0] == 0x1f && h[1] == 0x8b;
  return n >= 16 && *gzip && h[2] == 8 && (h[3] & 4) && h[12] == 'B' && h[13] == 'C';
}

// The `.gzi` table: a count, then (compressed, uncompressed) offset pairs of
// every block after the first, little-endian 64-bit words.
bool readGzi(const std::string& path, std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
  std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
  if (!in) return false;
  auto word = [&](uint64_t& v) {
    uint8_t b[8];
    int64_t n = 0;
    while (n < 8) {
      int64_t r = in->read(b + n, size_t(8 - n));
      if (r <= 0) return false;
      n += r;
    }
    v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return true;
  };
  uint64_t count;
  if (!word(count)) return false;
  blocks.assign(1, {0, 0});
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t c, u;
    if (!word(c) || !word(u)) return false;
    if (u < blocks.back().second || c <= blocks.back().first) return false;
    blocks.emplace_back(c, u);
  }
  return true;
}

}  // namespace

const FaiEntry* FastaIndex::find(const FastaIndex* index, const char* name) {
  if (!index || !name) return nullptr;
  auto it = index->entries.find(name);
  return it == index->entries.end() ? nullptr : &it->second;
}

const char* FAHandle::guessBuild(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (s.find(k) != std::string::npos) return true;
    return false;
  };
  if (has({"hg38", "h38", "hs38", "grch38"})) return "hg38";
  if (has({"b37", "v37", "hs37", "grch37"})) return "b37";
  if (has({"b36"})) return "b36";
  if (has({"hg19"})) return "hg19";
  if (has({"hg18"})) return "hg18";
  return "unknown";
}

int FAHandle::readFai(FastaIndex* index, const char* path) {
  index->path = path;
  IOHandle* in = IOHandle::open(path, "r");
  if (!in) {
    std::fputs(ERROR_MESSAGE("Failed to open FASTA index file %s: %s\n", path, std::strerror(errno)),
               stderr);
    return -1;
  }
  // Lines longer than the buffer are taken piece by piece, each piece as a
  // line of its own.
  char line[4096];
  int lineNumber = 0;
  bool bad = false;
  for (;;) {
    int64_t n = in->read_until(line, sizeof line - 1, '\n');
    if (n <= 0) {
      if (n < 0) {
        std::fputs(ERROR_MESSAGE("Failed to read FASTA index file %s: %s\n", path, in->errorText()),
                   stderr);
        bad = true;
      }
      break;
    }
    ++lineNumber;
    size_t len = size_t(n);
    if (line[len - 1] == '\n') --len;
    std::string name;
    FaiEntry e;
    if (!parseFaiLine(line, len, name, e)) {
      std::fputs(ERROR_MESSAGE("FASTA: Malformed index entry at line %d\n", lineNumber), stderr);
      bad = true;
      break;
    }
    if (index->entries.count(name)) {
      std::fputs(ERROR_MESSAGE("FASTA: Duplicate index entry at line %d\n", lineNumber), stderr);
      bad = true;
      break;
    }
    e.index = int32_t(index->names.size());
    index->entries.emplace(name, e);
    index->names.push_back(std::move(name));
  }
  int closed = in->close();
  std::string closeError = closed < 0 ? in->errorText() : "";
  delete in;
  if (closed < 0) {
    std::fputs(ERROR_MESSAGE("Failed to close file %s: %s\n", path, closeError.c_str()), stderr);
    return -1;
  }
  return bad ? -1 : 0;
}

int FAHandle::writeFai(const FastaIndex* index, const char* path) {
  IOHandle* out = IOHandle::open(path, "w");
  if (!out) {
    std::fputs(
        ERROR_MESSAGE("Failed to create FASTA index file %s: %s\n", path, std::strerror(errno)),
        stderr);
    return -1;
  }
  bool ok = true;
  for (const auto& [name, e] : index->entries)
    ok = ok && IOHandle::printf(out, "%s\t%u\t%lu\t%u\t%u\n", name.c_str(), e.length,
                                (unsigned long)e.offset, e.lineBases, e.lineWidth) >= 0;
  int closed = out->close();
  std::string error = out->errorText();
  delete out;
  if (!ok || closed < 0) {
    std::fputs(ERROR_MESSAGE("Failed to close file %s: %s\n", path, error.c_str()), stderr);
    return -1;
  }
  return 0;
}

FAHandle::FAHandle(const char* name) : path(name ? name : "") {
  std::unique_ptr<IOHandle> stream(IOHandle::open(path.c_str(), "r"));
  if (!stream)
    throw InvalidArgument(
        ERROR_MESSAGE("Failed to open FASTA file %s: %s\n", path.c_str(), std::strerror(errno)));

  // A BGZF file is read through its block table; any other gzip file cannot
  // be fetched from by offset at all.
  bool gzip = false;
  bool bgzf = looksLikeBgzf(stream.get(), &gzip);
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  if (gzip) {
    std::string gziPath = path + ".gzi";
    if (!bgzf || !readGzi(gziPath, blocks))
      throw InvalidArgument(ERROR_MESSAGE(
          "Compressed FASTA file %s needs BGZF compression and a readable index %s\n",
          path.c_str(), gziPath.c_str()));
  }
  // A fresh stream rather than a seek back: a BGZF reader resizes the
  // buffer of the stream under it, which drops bytes already read ahead.
  stream.reset(IOHandle::open(path.c_str(), "r"));
  if (!stream)
    throw InvalidArgument(
        ERROR_MESSAGE("Failed to open FASTA file %s: %s\n", path.c_str(), std::strerror(errno)));
  if (bgzf) stream.reset(new BGZFHandle(stream.release()));

  // The first non-empty, non-comment line must be a header; its text names
  // the genome build more reliably than the file name does.
  char line[1024];
  int lineNumber = 0;
  bool failed = false;
  for (;;) {
    int64_t n = stream->read_until(line, 1023, '\n');
    if (n < 0) {
      std::fputs(ERROR_MESSAGE("Failed to read FASTA file %s: %s\n", path.c_str(),
                               stream->errorText()),
                 stderr);
      failed = true;
      break;
    }
    if (n == 0) break;
    position_ += uint64_t(n);
    ++lineNumber;
    if (line[0] == '\n' || (line[0] == '\r' && n >= 2 && line[1] == '\n')) continue;
    if (line[0] == ';') {
      bool ended = line[n - 1] == '\n';
      for (int k = 0; k < 10 && !ended; ++k) {
        int64_t m = stream->read_until(line, 1023, '\n');
        if (m <= 0) break;
        position_ += uint64_t(m);
        ended = line[m - 1] == '\n';
      }
      if (!ended) {
        std::fputs(ERROR_MESSAGE("FASTA: Comment too long at line %d in %s\n", lineNumber,
                                 path.c_str()),
                   stderr);
        failed = true;
        break;
      }
      continue;
    }
    if (line[0] == '>') {
      line[n] = 0;
      build = guessBuild(line + 1);
      break;
    }
    std::fputs(
        ERROR_MESSAGE("FASTA: Invalid header at line %d in %s\n", lineNumber, path.c_str()),
        stderr);
    failed = true;
    break;
  }
  if (failed) throw InvalidArgument(ERROR_FORMAT("Invalid input file"));
  if (build.empty() || build == "unknown") {
    size_t slash = path.rfind('/');
    build = guessBuild(slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1);
  }

  // The index is looked for as "<path>.fai", then with the extension
  // replaced ("ref.fasta" -> "ref.fai"); it is never built.
  std::string faiPath = path + ".fai";
  if (!IOHandle::exists(faiPath.c_str())) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos)
      throw InvalidArgument(
          ERROR_MESSAGE("Failed to find FASTA index file for %s\n", path.c_str()));
    if (path.compare(dot, std::string::npos, ".fai") == 0)
      throw InvalidArgument(ERROR_MESSAGE("FASTA input %s is an index file\n", path.c_str()));
    faiPath = path.substr(0, dot) + ".fai";
    if (!IOHandle::exists(faiPath.c_str()))
      throw InvalidArgument(
          ERROR_MESSAGE("Failed to find FASTA index file for %s\n", path.c_str()));
  }
  auto fai = std::make_unique<FastaIndex>();
  if (readFai(fai.get(), faiPath.c_str()) < 0)
    throw InvalidArgument(ERROR_MESSAGE("Invalid input file %s", faiPath.c_str()));
  fai->blocks = std::move(blocks);
  index = fai.release();
  handle = stream.release();
}

FAHandle::FAHandle(const FAHandle& o)
    : path(o.path), index(o.index), isCopy(true), build(o.build) {
  handle = o.handle ? o.handle->dup() : nullptr;
  if (!handle)
    throw RuntimeError(
        ERROR_MESSAGE("Failed to open FASTA file %s: %s\n", path.c_str(), std::strerror(errno)));
}

FAHandle::~FAHandle() {
  // CRAM readers keep the bases of this reference in a cache of their own.
  if (!isCopy) CramRef::release(this);
  delete handle;
  if (!isCopy) delete index;
}

void FAHandle::getContigs(std::vector<Contig>& contigs,
                          std::map<std::string, int32_t>& nameToIndex) const {
  for (const std::string& name : index->names) {
    const FaiEntry* e = FastaIndex::find(index, name.c_str());
    if (!e || nameToIndex.count(name)) continue;
    nameToIndex[name] = int32_t(contigs.size());
    contigs.push_back(Contig{name.c_str(), 0, e->length});
  }
}

bool FAHandle::seekTo(uint64_t offset) {
  int64_t target = int64_t(offset);
  if (!index->blocks.empty()) {
    // The last block starting at or before the offset holds it.
    auto it = std::upper_bound(index->blocks.begin(), index->blocks.end(), offset,
                               [](uint64_t v, const auto& b) { return v < b.second; });
    --it;
    uint64_t within = offset - it->second;
    if (within >= 0x10000) {
      errno = EINVAL;
      return false;
    }
    target = int64_t(it->first << 16 | within);
  }
  if (handle->seek(target, 0) < 0) return false;
  position_ = offset;
  return true;
}

uint32_t FAHandle::getSequence(const char* contig, uint32_t beg, uint32_t end, char* out) {
  const FaiEntry* e = FastaIndex::find(index, contig);
  if (!e)
    throw RuntimeError(ERROR_MESSAGE("Contig %s is not in the index of FASTA file %s\n", contig ? contig : "",
                                     path.c_str()));
  if (beg >= end || beg >= e->length) return 0;
  end = std::min(end, e->length);
  // Positions are computed in 64 bits so that contigs whose text passes
  // 4 GiB still land on the right byte.
  auto filePos = [e](uint32_t p) {
    return e->offset + uint64_t(p / e->lineBases) * e->lineWidth + p % e->lineBases;
  };
  const uint64_t start = filePos(beg), stop = filePos(end);
  // After a seek, reading starts at the line break before the line of beg
  // (the header's own for the first line): that break, and those inside the
  // range, are what show the file still has the layout its index describes.
  // The fetch that continues where the last one stopped needs no such check.
  // A byte at `at` that is not what the index promises: the file was
  // rewrapped, cut short or edited after its index was made.
  auto mismatch = [&](uint64_t at, const char* cause) {
    position_ = kUnknownPosition;
    uint64_t base = 0;
    if (at >= e->offset) {
      const uint64_t column = (at - e->offset) % e->lineWidth;
      base = (at - e->offset) / e->lineWidth * e->lineBases + std::min<uint64_t>(column, e->lineBases);
    }
    return RuntimeError(ERROR_MESSAGE("FASTA file %s does not match its index %s: %s at %s:%llu\n", path.c_str(),
                                      index->path.c_str(), cause, contig, (unsigned long long)(base + 1)));
  };
  uint64_t from = start;
  if (position_ != start) {
    from = e->offset + uint64_t(beg / e->lineBases) * e->lineWidth;
    if (e->lineWidth > e->lineBases && from > 0) --from;
    if (!seekTo(from)) {
      const int64_t size = index->blocks.empty() ? handle->size() : -1;
      if (size >= 0 && from > uint64_t(size)) throw mismatch(from, "the file ends before the contig does");
      position_ = kUnknownPosition;
      throw RuntimeError(ERROR_MESSAGE("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, beg + 1,
                                       path.c_str(),
                                       handle->errorCode() ? handle->errorText() : std::strerror(errno)));
    }
  }

  uint32_t stored = 0;
  // The bases of beg's line before beg: checked, not stored.
  uint32_t skip = from == start ? 0 : beg % e->lineBases;
  // The terminator of the line before the contig's first is the header's.
  uint64_t column = from >= e->offset ? (from - e->offset) % e->lineWidth : e->lineWidth - 1;
  char buffer[4096];
  while (position_ < stop) {
    int64_t got = handle->read(buffer, size_t(std::min<uint64_t>(stop - position_, sizeof buffer)));
    if (got < 0) {
      position_ = kUnknownPosition;
      throw RuntimeError(ERROR_MESSAGE("Failed to read contig %s from FASTA file %s: %s\n", contig, path.c_str(),
                                       handle->errorText()));
    }
    if (got == 0) throw mismatch(position_, "the file ends before the contig does");
    for (int64_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (column < e->lineBases) {
        if (c == '\n' || c == '\r' || c == '>')
          throw mismatch(position_ + uint64_t(i), "a line break where the index puts a base");
        // Bit 0x20 off turns soft-masked lower-case bases into upper case.
        if (skip == 0) out[stored++] = char(c & ~0x20);
        else --skip;
      } else if (c != (column + 1 == e->lineWidth ? '\n' : '\r')) {
        throw mismatch(position_ + uint64_t(i), "no line break where the index puts one");
      }
      if (++column == e->lineWidth) column = 0;
    }
    position_ += uint64_t(got);
  }
  return end - beg;
}
