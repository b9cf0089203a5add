/*
 * Joins gVCF reference blocks across the shard results and appended files that the writer merges
 * in order. merge keeps one pending block per contig and folds each result's first and last blocks
 * into it with mergeGQBlock. Whatever that leaves complete is written through flushBlock, either
 * before or after the shard's own records are appended. When a shard's records begin at positions
 * the pending block already covers, repairOverlap reads its leading records and either absorbs
 * them or cuts the block where they start. appendFile feeds merge from a whole file, turning its
 * "#FGQB" lines back into first and last blocks.
 */
#include "readdata/vcf/GVCFWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Empty fields are kept: "a::b" gives "a", "", "b", and an empty text gives one empty string.
void splitAt(const char* text, char sep, std::vector<std::string>& out) {
  out.clear();
  const char* p = text;
  while (true) {
    const char* q = std::strchr(p, sep);
    if (!q) {
      out.emplace_back(p);
      return;
    }
    out.emplace_back(p, size_t(q - p));
    p = q + 1;
  }
}

// b2 takes b1's whole content; b1 becomes empty at b2's old end.
void moveBlock(GQBlock& b1, GQBlock& b2) {
  uint32_t e2 = b2.end;
  std::swap(b1, b2);
  b1.clear(e2);
}

// Removes the first k per-position entries, clamped to each list's size; start and minPL are left
// to the caller.
void dropFront(GQBlock& b, uint32_t k) {
  size_t n = std::min<size_t>(k, b.GQs.size());
  b.GQs.erase(b.GQs.begin(), b.GQs.begin() + long(n));
  n = std::min<size_t>(k, b.DPs.size());
  b.DPs.erase(b.DPs.begin(), b.DPs.begin() + long(n));
  n = std::min<size_t>(k, b.bases.size());
  b.bases.erase(b.bases.begin(), b.bases.begin() + long(n));
}

// Keeps the positions before x and pads with zeros when a list is shorter. x must not lie before
// b.start, since x - b.start is unsigned.
void cutAt(GQBlock& b, uint32_t x) {
  size_t n = size_t(x - b.start);
  b.GQs.resize(n, 0);
  b.DPs.resize(n, 0);
  b.bases.resize(n, 0);
  b.end = x;
}

}  // namespace

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
  const uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
  // An unset b2 marks a record over [e2, s2). When b1 is unset too, b2 keeps its own state only if
  // b1's record lies wholly before it; otherwise b1's state moves on in b2.
  if (b2.isUnset()) {
    if (b1.isUnset()) {
      if (!(e1 < e2 && s1 < s2)) moveBlock(b1, b2);
    } else if (s1 <= e2 && e2 <= e1) {
      cutAt(b1, e2);
    } else if (e2 < s1) {
      moveBlock(b1, b2);
    }
    return;
  }
  // Unset b1 with a set or empty b2: b2 loses its positions before the record's end s1, and a b2
  // that ends by s1 is replaced by b1's state.
  if (b1.isUnset()) {
    if (s2 <= s1 && s1 < e2) {
      dropFront(b2, s1 - s2);
      b2.start = s1;
    } else if (e2 <= s1) {
      moveBlock(b1, b2);
    }
    return;
  }
  // With both set or empty, a b2 ending by s1 is discarded, and b1 carries on in its place.
  if (e2 <= s1) {
    moveBlock(b1, b2);
  } else if (e1 < s2) {
    // a gap: both stay
  } else if (e1 < e2) {  // s2 <= e1 < e2
    // Different bands: b1 is complete, and b2 resumes at e1 without the positions b1 already
    // covers.
    if (b1.minGQ != b2.minGQ) {
      dropFront(b2, e1 - s2);
      b2.start = e1;
    } else {
      if (b1.minPL.size() != b2.minPL.size()) {
        throw RuntimeError(ERROR_MESSAGE("Reference blocks at %u and %u have different PL counts\n",
                                         unsigned(s1 + 1), unsigned(s2 + 1)));
      }
      // Same band: b2's entries from e1 on are appended. For b1 [10,20) and b2 [15,30), b2's
      // entries 5..14 are appended, and the joined [10,30) moves on in b2.
      size_t from = size_t(e1 - s2);
      auto append = [from](auto& to, const auto& src) {
        if (from < src.size()) to.insert(to.end(), src.begin() + long(from), src.end());
      };
      append(b1.GQs, b2.GQs);
      append(b1.DPs, b2.DPs);
      append(b1.bases, b2.bases);
      // Each genotype keeps the smaller of the two minimum PLs.
      for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
      b1.end = e2;
      b2.clear(e2);
      moveBlock(b1, b2);
    }
  } else {  // s1 < e2 <= e1
    // b2 ends inside b1: b1, cut at e2, continues as b2, and b2's own content is dropped.
    cutAt(b1, e2);
    b2.clear(e2);
    moveBlock(b1, b2);
  }
}

void parseGQBlock(GQBlock& b, const char* format, const char* sample) {
  // A written record keeps a single DP and GQ, so each per-position list gets n copies of it.
  uint32_t n = b.end - b.start;
  std::vector<std::string> keys, values, pl;
  splitAt(format, ':', keys);
  splitAt(sample, ':', values);
  if (keys.size() != values.size()) {
    throw RuntimeError(ERROR_MESSAGE("Invalid reference block record: FORMAT %s does not fit sample %s\n", format,
                                     sample));
  }
  b.DPs.clear();
  b.GQs.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == "DP") b.DPs.assign(n, std::atoi(values[i].c_str()));
    else if (keys[i] == "GQ") b.GQs.assign(n, std::atoi(values[i].c_str()));
    else if (keys[i] == "PL") {
      splitAt(values[i].c_str(), ',', pl);
      // minPL is replaced only when the sample has PL; otherwise the block's existing values
      // remain.
      b.minPL.clear();
      for (const std::string& v : pl) b.minPL.push_back(std::atoi(v.c_str()));
    }
  }
  // A zero-length block also fails here, because its lists come out empty.
  if (b.DPs.empty() || b.GQs.empty()) {
    throw RuntimeError(ERROR_MESSAGE("Invalid reference block record: no DP or GQ in %s\n", format));
  }
  // A record gives no per-position bases; callers set the first base when they know it.
  b.bases.assign(n, '.');
  b.minGQ = b.maxGQ = b.GQs[0];
}

GVCFWriter::GVCFWriter(const char* name, const GenomeIndex::Param& param) : VCFWriter(name, param) {}

void GVCFWriter::flushBlock(GQBlock& b, int mode) {
  if (mode != 0) {
    // A nonzero mode writes an "#FGQB" line, with an empty contig name when no contig is open.
    if (!writeGQBlockLine(b, out, current ? current->name.c_str() : "")) {
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->errorText()));
    }
    // With mode < 0 the contig's indexed data starts after this line, which keeps the line outside
    // the index.
    if (mode < 0 && current) current->setStart(out->seek(0, 1));
  } else if (b.isSet() && current) {
    // Mode 0 writes only a set block inside an open contig, as one record for the sample
    // "samples", and adds its range to queue.
    VCFRecord rec = VCFRecord::fromBlock(b, current->name, "samples");
    static const std::vector<std::string> sampleList{"samples"};
    rec.print(out, &sampleList);
    checkOutput();
    queue.add(b.start, b.end);
  }
  // Every mode leaves b empty at its old end, so the next merge measures from there.
  b.clear(b.end);
}

void GVCFWriter::merge(VCFWriter::Result* r0, IOHandle* src) {
  // Any other result type has no contig index and only finishes the current contig.
  auto* r = dynamic_cast<GVCFWriter::Result*>(r0);
  GenomeIndex::ContigIndex* ci = r ? r->ci : nullptr;
  if (!(ci && current && current->name == ci->name)) {
    // On the final partial call the pending block is not written as a record; it goes out as an
    // "#FGQB" line after the contig's data.
    bool finalPartial = !ci && param.partial;
    if (!finalPartial) flushBlock(pending, 0);
    queue.flush();
    if (current) {
      // A contig without records is left out of the index unless the output is partial.
      if (current->count > 0 || param.partial) {
        current->finish();
        index->addContigIndex(current);
        if (finalPartial) flushBlock(pending, 1);
      } else {
        delete current;
      }
      current = nullptr;
    }
    if (ci) {
      current = index->newContigIndex(ci->name.c_str());
      current->setStart(out->seek(0, 1));
      // In a partial output, the first block or state written for a contig goes out as a leading
      // "#FGQB" line before its indexed data.
      leadingLine = param.partial;
    }
    pending.clear(0);
    if (!ci) return;
  }
  GQBlock& F = r->first;
  GQBlock& L = r->last;
  // A part whose first block ends no later than the pending block's start or end may repeat
  // positions pending already holds, so its leading records are reconciled first.
  if (ci->count != 0 && (F.end <= pending.start || F.end <= pending.end)) repairOverlap(F, *ci, src);

  // pending lies before the part's first block; whatever comes out complete is written ahead of
  // the part's records.
  mergeGQBlock(pending, F);
  if (pending.isSet()) {
    flushBlock(pending, leadingLine ? -1 : 0);
    leadingLine = false;
  }
  // pending now holds what continues, and F takes the remainder, which was already written or
  // empty.
  std::swap(pending, F);
  // The continuation meets the part's open last block. If a gap separates them, the continuation
  // is written here, still ahead of the part's records.
  mergeGQBlock(pending, L);
  if (pending.isSet()) {
    flushBlock(pending, leadingLine ? -1 : 0);
    leadingLine = false;
  }
  if (ci->count > 0) {
    // A part with records needs its leading line before its data, so pending's state is written
    // even when no block was set.
    if (leadingLine) {
      flushBlock(pending, -1);
      leadingLine = false;
    }
    appendPart(src, *ci);
  }
  // The part's open block becomes pending for the next result.
  std::swap(pending, L);
}

void GVCFWriter::repairOverlap(GQBlock& F, GenomeIndex::ContigIndex& ci, IOHandle* src) {
  GQBlock& P = pending;
  // F ends empty unless a record becomes the block that follows pending.
  F.clear(F.end);
  if (src->seek(ci.startOffset, 0) < 0) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), src->errorText()));
  }
  int32_t taken = 0;
  // resume is where the part's data will begin, and taken counts the records removed from its
  // front.
  int64_t resume = ci.startOffset;
  char piece[1024];
  std::vector<char*> cols;
  auto adoptBlock = [&](uint32_t from, uint32_t to, const std::vector<char*>& c) {
    if (c.size() < 10) {
      throw RuntimeError(ERROR_MESSAGE("%s: Invalid reference block record in temp file\n", name.c_str()));
    }
    GQBlock b;
    b.start = from;
    b.end = to;
    parseGQBlock(b, c[8], c[9]);
    return b;
  };
  while (true) {
    int64_t lineStart = src->seek(0, 1);
    if (lineStart >= ci.endOffset) {
      resume = lineStart;
      break;
    }
    int64_t n = src->read_until(piece, 1023, '\n');
    if (n < 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), src->errorText()));
    }
    if (n == 0) {
      resume = lineStart;
      break;
    }
    // Only the first 1023 bytes of a long line are parsed; the rest is read and dropped so the
    // next read starts at a line.
    if (piece[n - 1] != '\n') {  // skip the rest of a long line
      char rest[1024];
      int64_t m;
      do {
        m = src->read_until(rest, sizeof(rest), '\n');
      } while (m > 0 && rest[m - 1] != '\n');
      if (m < 0) {
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), src->errorText()));
      }
    }
    piece[n] = '\0';
    while (n > 0 && (piece[n - 1] == '\n' || piece[n - 1] == '\r')) piece[--n] = '\0';
    cols.clear();
    cols.push_back(piece);
    // At most 10 columns are split, so the last one keeps any further tabs.
    for (char* p = piece; cols.size() < 10 && (p = std::strchr(p, '\t'));) {
      *p++ = '\0';
      cols.push_back(p);
    }
    // A line with fewer than four columns is skipped, and resume stays where it was.
    if (cols.size() < 4) continue;
    // A record of another contig ends this contig's data.
    if (current->name != cols[0]) {
      resume = lineStart;
      break;
    }
    // s is the 0-based start; e lies past the REF, or is the END value when INFO has one.
    uint32_t s = uint32_t(std::strtoul(cols[1], nullptr, 10) - 1);
    uint32_t e = s + uint32_t(std::strlen(cols[3]));
    bool isBlock = false;
    if (cols.size() >= 8) {
      if (const char* v = infoEndValue(cols[7])) {
        e = uint32_t(std::strtoul(v, nullptr, 10));
        // Only a reference block (ALT <NON_REF> alone) may be rebuilt as a
        // block; a structural record with END stays the record it is.
        isBlock = std::strcmp(cols[4], "<NON_REF>") == 0;
      }
    }
    int64_t after = src->seek(0, 1);
    F.clear(s);
    const uint32_t Ps = P.start, Pe = P.end;
    // An unset state's single base is the base after its record, which becomes the first base of a
    // block adopted at Ps.
    char firstBase = P.bases.empty() ? '.' : P.bases.front();
    // A record that starts before pending and either starts by Pe or ends by Ps is already covered
    // and is taken out of the part. If it reaches past both Ps and Pe, a block either becomes F,
    // when pending is unset or empty, or extends a set pending. Any other record extends a set
    // pending with unknown bases and the last GQ and DP.
    if (s < Ps && (s <= Pe || e <= Ps)) {
      if (Ps < e && Pe < e) {
        if (isBlock && Pe <= Ps) {
          F = adoptBlock(Ps, e, cols);
          F.bases[0] = firstBase;
        } else if (isBlock) {
          GQBlock tail = adoptBlock(Pe, e, cols);
          P.end = e;
          P.bases.insert(P.bases.end(), tail.bases.begin(), tail.bases.end());
          P.GQs.insert(P.GQs.end(), tail.GQs.begin(), tail.GQs.end());
          P.DPs.insert(P.DPs.end(), tail.DPs.begin(), tail.DPs.end());
          F.clear(s);
        } else if (P.isSet()) {
          size_t grow = size_t(e - Pe);
          P.end = e;
          P.bases.insert(P.bases.end(), grow, '.');
          P.GQs.insert(P.GQs.end(), grow, P.GQs.empty() ? 0 : P.GQs.back());
          P.DPs.insert(P.DPs.end(), grow, P.DPs.empty() ? 0 : P.DPs.back());
        }
      }
      ++taken;
      resume = after;
      // Scanning stops once F holds a block; otherwise the next record is checked.
      if (!F.isEmpty()) break;
      continue;
    }
    // Only an unset pending gets here: the record starts inside (Pe, Ps) and runs past Ps. A block
    // supplies F from Ps on; any other record stays in the part.
    if (s < Ps && s > Pe && e > Ps) {
      if (isBlock) {
        F = adoptBlock(Ps, e, cols);
        F.bases[0] = firstBase;
        ++taken;
        resume = after;
      } else {
        F.clear(Ps);
        resume = lineStart;
      }
      break;
    }
    // A record starting inside a set pending ends the block there, and the record stays in the
    // part.
    if (Ps <= s && s < Pe) {
      cutAt(P, s);
      resume = lineStart;
      break;
    }
    // s >= Pe
    if (isBlock && Pe <= Ps && Ps < s) {
      // A block after an unset or empty pending gives F the positions [Ps, e), filling the gap
      // before the record with the record's values.
      F = adoptBlock(Ps, e, cols);
      F.bases[0] = firstBase;
      ++taken;
      resume = after;
    } else {
      resume = lineStart;
    }
    break;
  }
  if (src->seek(resume, 0) < 0) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), src->errorText()));
  }
  // The part now begins at resume, after the taken records.
  ci.rebase(taken, resume);
}

void GVCFWriter::appendFile(const char* file) {
  const bool empty = out->seek(0, 1) == 0;
  // An empty output takes the header even of a file without records.
  std::unique_ptr<GenomeIndex> loaded = loadAppendedIndex(file, empty);
  if (!loaded) return;
  std::unique_ptr<IOHandle> src = openAppendedBody(file, empty, "#FGQB\t");

  auto invalid = [&]() {
    return RuntimeError(ERROR_MESSAGE("%s: Invalid FGQB line format in file %s\n", name.c_str(), file));
  };
  // O is where the current contig's data begins in the body; it moves to each contig's end in
  // turn.
  int64_t O = src->seek(0, 1);
  GQBlock A;
  char aName[1024];
  // A leading "#FGQB" line holds the open state for the contig it names; an empty aName means
  // there is none.
  if (!readGQBlockLine(A, src.get(), aName, sizeof(aName))) throw invalid();
  Result R;
  R.first.clear(0);
  char lastName[1024];
  std::vector<Contig> order = loaded->contigs;
  for (const Contig& c : order) {
    GenomeIndex::ContigIndex* N = loaded->getContigIndex(c.name);
    if (!N) continue;
    // Releases the file's contig index and clears R.ci when the iteration ends, also on continue
    // or a throw.
    struct GiveBack {
      GenomeIndex* index;
      GenomeIndex::ContigIndex* ci;
      Result& r;
      ~GiveBack() {
        r.ci = nullptr;
        index->releaseContigIndex(ci);
      }
    } giveBack{loaded.get(), N, R};
    // Contigs before the one the leading line names must have no records; otherwise the file is
    // out of order.
    if (aName[0] && std::strcmp(aName, c.name) != 0) {
      if (N->count != 0) {
        throw RuntimeError(ERROR_MESSAGE("%s: Input file %s out of order\n", name.c_str(), file));
      }
      continue;
    }
    if (aName[0]) {
      R.first = A;
      aName[0] = '\0';
    } else {
      R.first.clear(0);
    }
    int64_t Q = N->endOffset;
    // An end offset before the start marks a contig without data. Such a contig must have no
    // records, and it then spans nothing at O.
    if (Q < N->startOffset) {
      if (N->count != 0) throw invalid();
      Q = O;
    }
    // The line after a contig's data is its trailing block. A line naming another contig is
    // instead the leading line of a later contig, and it is kept in A.
    if (O < Q) {
      if (src->seek(Q, 0) < 0) {
        throw RuntimeError(
            ERROR_MESSAGE("%s: Failed to read from file %s, %s\n", name.c_str(), file, src->errorText()));
      }
      if (!readGQBlockLine(R.last, src.get(), lastName, sizeof(lastName))) throw invalid();
      if (lastName[0] && std::strcmp(lastName, c.name) != 0) {
        std::swap(A, R.last);
        std::memcpy(aName, lastName, sizeof(aName));
        R.last.clear(GQBlock::kUnsetStart);
      } else if (!lastName[0]) {
        R.last.clear(GQBlock::kUnsetStart);
      }
    }
    // A contig without data has no separate first block, so its leading block, if any, becomes its
    // open last block.
    if (O == Q) {
      std::swap(R.first, R.last);
      R.first.clear(0);
    }
    // A contig already in the output index is accepted only as the current one, so appended
    // contigs continue in order.
    GenomeIndex::ContigIndex* mine = index->getContigIndex(c.name);
    if (mine) index->releaseContigIndex(mine);
    if (mine && mine != current) {
      throw RuntimeError(ERROR_MESSAGE("%s: Input file %s out of order\n", name.c_str(), file));
    }
    R.ci = N;
    merge(&R, src.get());
    O = Q;
  }
  src->close();
}
