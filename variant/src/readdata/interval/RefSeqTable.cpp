/*
 * Parses a tab-separated transcript table into Transcript objects and groups the transcripts it
 * keeps under Gene records keyed by gene name, then answers exon-overlap queries against them.
 * load fills contigs_ and genes_ line by line, and only after the loop files the genes it created
 * into byIndex_. transcriptsOverlapping scans one contig's list in file order, and query turns its
 * transcript hits into gene pointers. Gene pointers held by transcripts stay valid because
 * std::map nodes do not move when later names are inserted.
 */
#include "readdata/interval/RefSeqTable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/error.h"

namespace {

// Comma-separated integers; an empty item is 0, so "1,2," gives 1, 2, 0.
std::vector<int32_t> intList(const char* text) {
  // strtol stops at the comma or at the terminator, so each item is read in place, and a
  // non-numeric item also gives 0; "5,7" pushes 5, finds the comma, pushes 7, then finds no comma
  // and stops.
  std::vector<int32_t> out;
  const char* p = text;
  while (true) {
    out.push_back(int32_t(std::strtol(p, nullptr, 10)));
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

// The position in the word list is the stat code, so "cmpl" gives 3; any other text, an empty
// column included, gives -1 and makes load fail.
int cdsStat(const char* text) {
  static const char* const words[] = {"none", "unk", "incmpl", "cmpl"};
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(text, words[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

// Transcripts are owned only through contigs_; genes_ keeps non-owning pointers to the same
// objects, so each one is deleted exactly once here.
RefSeqTable::~RefSeqTable() {
  for (auto& [contig, list] : contigs_) {
    for (Transcript* t : list) delete t;
  }
}

bool RefSeqTable::load(const char* path) {
  // Cleared so the strerror text reports fopen's own failure.
  errno = 0;
  FILE* f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, ERROR_FORMAT("Failed to open RefSeq file %s, %s\n"), path, std::strerror(errno));
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  char* buf = nullptr;
  size_t cap = 0;
  // Holds a reference to buf, so it frees whatever buffer getline last reallocated, on every exit
  // path.
  struct FreeBuffer {
    char*& p;
    ~FreeBuffer() { std::free(p); }
  } freeBuffer{buf};
  bool ok = true;
  // Genes first created by this call, in creation order, filed into byIndex_ only after the loop.
  std::vector<Gene*> order;
  for (ssize_t n; (n = ::getline(&buf, &cap, f)) > 0;) {
    if (buf[0] == '#') continue;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    // Copied before tabs become NULs, so error messages can quote the whole line.
    std::string copy(buf, size_t(n));
    std::vector<char*> cols;
    cols.push_back(buf);
    // Each tab is overwritten with a terminator and the columns point into buf, so they are valid
    // only until the next getline.
    for (char* p = buf; (p = std::strchr(p, '\t'));) {
      *p++ = '\0';
      cols.push_back(p);
    }
    if (cols.size() < 16) {
      std::fprintf(stderr,
                   ERROR_FORMAT("Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n"),
                   path);
      ok = false;
      break;
    }
    auto t = std::make_unique<Transcript>();
    t->name = cols[1];
    t->contig = cols[2];
    // strtol gives 0 for a non-numeric column, without any error.
    t->txStart = int32_t(std::strtol(cols[4], nullptr, 10));
    t->txEnd = int32_t(std::strtol(cols[5], nullptr, 10));
    t->cdsStart = int32_t(std::strtol(cols[6], nullptr, 10));
    t->cdsEnd = int32_t(std::strtol(cols[7], nullptr, 10));
    t->exonCount = int32_t(std::strtol(cols[8], nullptr, 10));
    t->exonStarts = intList(cols[9]);
    t->exonEnds = intList(cols[10]);
    std::vector<int32_t> frames = intList(cols[15]);
    t->cdsStartStat = cdsStat(cols[13]);
    t->cdsEndStat = cdsStat(cols[14]);
    if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
      std::fprintf(stderr, ERROR_FORMAT("Unknown cds stat descr at line \"%s\" in RefSeq file %s\n"), copy.c_str(),
                   path);
      ok = false;
      break;
    }
    size_t count = t->exonCount < 0 ? 0 : size_t(t->exonCount);
    // Lists longer than exonCount are cut, so "1,2," with exonCount 2 reads 1,2,0 and is cut to
    // 1,2; a shorter list fails the check below.
    for (auto* list : {&t->exonStarts, &t->exonEnds, &frames}) {
      if (list->size() > count) list->resize(count);
    }
    if (t->exonCount < 0 || t->exonStarts.size() != count || t->exonEnds.size() != count || frames.size() != count) {
      std::fprintf(stderr,
                   ERROR_FORMAT("Exon starts or ends or frames count does not match exonCount at line \"%s\" in "
                                "RefSeq file %s\n"),
                   copy.c_str(), path);
      ok = false;
      break;
    }
    // Transcripts without incmpl or cmpl at both CDS ends, or with an empty CDS, are validated but
    // not filed; the unique_ptr frees them.
    if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsStart == t->cdsEnd) continue;
    std::string geneName = cols[12];
    auto [it, inserted] = genes_.try_emplace(geneName);
    Gene& g = it->second;
    if (inserted) {
      // Numbering uses the size of genes_, which includes genes from an earlier load, so a second
      // load continues after them.
      g.index = int32_t(genes_.size() - 1);
      g.name = geneName;
      order.push_back(&g);
    }
    t->gene = &g;
    g.transcripts.push_back(t.get());
    // Ownership passes to the contig list; the gene keeps the same raw pointer.
    contigs_[t->contig].push_back(t.release());
  }
  // Checked only if no parse error already ended the loop, so at most one message is printed.
  if (ok && std::ferror(f)) {
    std::fprintf(stderr, ERROR_FORMAT("Failed to read RefSeq file %s, %s\n"), path, std::strerror(errno));
    ok = false;
  }
  // Indexes follow first appearance; genes filed by an earlier load keep theirs.
  for (Gene* g : order) {
    if (byIndex_.size() <= size_t(g->index)) byIndex_.resize(size_t(g->index) + 1, nullptr);
    byIndex_[size_t(g->index)] = g;
  }
  return ok;
}

bool RefSeqTable::transcriptsOverlapping(const char* contig, int32_t start, int32_t end,
                                         std::vector<const Transcript*>& out) const {
  auto it = contigs_.find(contig);
  if (it == contigs_.end()) return false;
  size_t before = out.size();
  for (const Transcript* t : it->second) {
    // Half-open spans: a transcript ending at 100 does not overlap a query starting at 100.
    if (t->txStart >= end || start >= t->txEnd) continue;
    for (int32_t i = 0; i < t->exonCount; ++i) {
      // The first overlapping exon is enough, so each transcript is appended at most once.
      if (!(t->exonStarts[size_t(i)] >= end || start >= t->exonEnds[size_t(i)])) {
        out.push_back(t);
        break;
      }
    }
  }
  // True only if this call appended something.
  return out.size() > before;
}

bool RefSeqTable::query(const char* contig, int32_t start, int32_t end, std::vector<const Gene*>& out,
                        bool multiple) const {
  std::vector<const Transcript*> hits;
  transcriptsOverlapping(contig, start, end, hits);
  size_t before = out.size();
  for (const Transcript* t : hits) {
    bool seen = false;
    if (!multiple) {
      // The duplicate check covers only the entries appended by this call, and it is a linear scan
      // per hit.
      for (size_t i = before; i < out.size() && !seen; ++i) seen = out[i] == t->gene;
    }
    if (!seen) out.push_back(t->gene);
  }
  // True when out holds anything, including entries it held before the call.
  return !out.empty();
}
