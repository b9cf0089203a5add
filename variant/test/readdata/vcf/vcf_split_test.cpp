// The split writer: a sites file and one file per sample group, written
// from shard parts; joined back by RECID (as bcftools reads them) they give
// exactly the records of the unsplit output, and every output's index
// reaches long records by their END.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "base/error.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/TempName.h"
#include "readdata/vcf/VCFSplitWriter.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

using vcftest::quote;
using vcftest::shell;

std::string header3() {
  std::string h = vcftest::headerText();
  h.replace(h.find("\tsample1\tsample2\n"), std::string::npos, "\ts1\ts2\ts3\n");
  return h.substr(0, h.find("##contig")) +
         "##INFO=<ID=RECID,Number=1,Type=Integer,Description=\"ID to link records split by sample\">\n" +
         h.substr(h.find("##contig"));
}

// Sorted records with three samples; some INFO ".", some long END records.
std::vector<vcftest::GenRecord> records3(uint32_t seed) {
  std::vector<vcftest::GenRecord> recs = vcftest::generateRecords(seed, 150);
  std::mt19937 rng(seed);
  for (auto& r : recs) {
    r.line += "\t" + std::to_string(rng() % 2) + "/1:" + std::to_string(rng() % 50);
    if (rng() % 5 == 0) {  // INFO "."
      std::vector<std::string> cols;
      std::istringstream in(r.line);
      for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
      if (cols[7].find("END=") == std::string::npos) {
        cols[7] = ".";
        std::string l;
        for (size_t i = 0; i < cols.size(); ++i) l += (i ? "\t" : "") + cols[i];
        r.line = l;
      }
    }
  }
  return recs;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string c; std::getline(in, c, sep);) out.push_back(c);
  return out;
}

// Writes 150 records per contig with three samples through a split writer, then rebuilds each
// original line from the sites file and the two group files.
TEST(VcfSplitWriter, GroupsJoinBackToTheRecords) {
  testutil::TempDir dir, tmp;
  // records3 starts from the two-sample lines of generateRecords and appends a third sample
  // column, so each line has three samples to match header3.
  std::vector<vcftest::GenRecord> recs = records3(31);
  std::string headerText = header3();
  VCFHeader header;
  MemoryIOHandle mem(headerText.data(), headerText.size());
  header.read(mem);
  ASSERT_EQ(header.samples.size(), 3u);

  // The sites file and group B are gzip-named and group A is plain, so the split writes both kinds
  // of group output.
  std::string mainPath = dir / "sites.vcf.gz", aPath = dir / "A.vcf", bPath = dir / "B.vcf.gz";
  {
    VCFSplitWriter w("Test", {"vcf", false, false, false});
    // Each group lists indices into the header's samples: A takes 0 and 2 (s1, s3) and B takes 1
    // (s2), as the #CHROM checks below expect.
    w.open(mainPath.c_str(), {{aPath, {0, 2}}, {bPath, {1}}});
    w.writeHeader(header);
    // Shards of 20000 positions, each through a clone.
    for (const std::string& c : vcftest::contigOrder()) {
      uint32_t len = uint32_t(vcftest::reference().at(c).size());
      // Shards are half-open [a, b) with b clamped to the contig length; for a 50000-long contig:
      // [0,20000), [20000,40000), [40000,50000).
      for (uint32_t a = 0; a < len; a += 20000) {
        uint32_t b = std::min(len, a + 20000);
        // Each clone writes one shard to its own temp file, and mergeTempFile then splits that
        // part into the sites file and the group files.
        std::unique_ptr<VCFWriter> clone{w.clone()};
        std::string temp = makeTempFile(tmp.path(), "shard.vcf.gz", 3);
        clone->open(temp.c_str());
        clone->beginContig(c.c_str());
        for (const auto& r : recs) {
          // A record belongs to the shard holding its start, so a long record stays in its first
          // shard even when its END lies beyond b.
          if (r.contig != c || r.start < a || r.start >= b) continue;
          VCFWriter::RecordScope s(*clone, r.start, r.end);
          s.printf("%s\n", r.line.c_str());
        }
        GVCFWriter::Result res;
        res.first.clear(a);  // no reference blocks in this output
        res.last.clear(b);
        clone->endContig(res);
        clone->close();
        // Parts are merged in contig order and then shard order, which is record order; RECIDs
        // given during the split therefore follow the records, as checked below.
        w.mergeTempFile(&res, temp.c_str());
        ::unlink(temp.c_str());
      }
    }
    w.close();
  }

  // Headers: the sites file stops at INFO, each group has its samples.
  std::string sitesHeader = shell("gzip -dc " + quote(mainPath) + " | grep '^#CHROM'");
  // The sites file keeps the eight fixed columns only: no FORMAT and no sample columns.
  EXPECT_EQ(sitesHeader, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  EXPECT_EQ(shell("grep '^#CHROM' " + quote(aPath)), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts3\n");
  EXPECT_EQ(shell("gzip -dc " + quote(bPath) + " | grep '^#CHROM'"),
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts2\n");

  // Join by RECID, reading with bcftools when present.
  bool bt = vcftest::haveTool("bcftools");
  // bcftools view -H prints records without the header; the fallback uses gzip -f so a plain file
  // passes through unchanged, and drops '#' lines.
  auto body = [&](const std::string& p) {
    if (bt) return testutil::quietTool("bcftools view -H " + quote(p));
    return shell("gzip -cdf " + quote(p) + " | grep -v '^#'");
  };
  std::vector<std::string> sites = split(body(mainPath), '\n');
  std::vector<std::string> ga = split(body(aPath), '\n'), gb = split(body(bPath), '\n');
  // Each output holds exactly one line per record, so any record lost or duplicated by the split
  // fails here.
  ASSERT_EQ(sites.size(), recs.size());
  ASSERT_EQ(ga.size(), recs.size());
  ASSERT_EQ(gb.size(), recs.size());
  // Returns -1 when INFO has no RECID; atoi stops at ';', so "RECID=12;DP=5" gives 12.
  auto recid = [](const std::string& info) {
    size_t p = info.find("RECID=");
    return p == std::string::npos ? -1 : std::atoi(info.c_str() + p + 6);
  };
  std::map<int, std::vector<std::string>> byId;
  // Group A is read before group B, so byId[id][0] is A's line and byId[id][1] is B's.
  for (const std::string& l : ga) byId[recid(split(l, '\t')[7])].push_back(l);
  for (const std::string& l : gb) byId[recid(split(l, '\t')[7])].push_back(l);
  for (size_t i = 0; i < sites.size(); ++i) {
    std::vector<std::string> s = split(sites[i], '\t');
    ASSERT_EQ(s.size(), 8u) << sites[i];
    int id = recid(s[7]);
    EXPECT_EQ(id, int(i));  // numbered from 0 across contigs
    std::string info = s[7];
    // Removes RECID and its value, assuming it comes first in INFO: "RECID=12;DP=5" leaves
    // ";DP=5", then "DP=5"; "RECID=12" alone leaves "", which becomes ".".
    info.erase(0, info.find("RECID=") + 6 + std::to_string(id).size());
    if (!info.empty() && info[0] == ';') info.erase(0, 1);
    if (info.empty()) info = ".";
    ASSERT_EQ(byId[id].size(), 2u);
    std::vector<std::string> a = split(byId[id][0], '\t'), b = split(byId[id][1], '\t');
    // A has 8 fixed columns + FORMAT + 2 samples = 11 columns; B has a single sample, so 10.
    ASSERT_EQ(a.size(), 11u);
    ASSERT_EQ(b.size(), 10u);
    // Group lines keep only CHROM, POS, FORMAT and samples; ID to FILTER are ".", and INFO holds
    // just the RECID.
    EXPECT_EQ(a[2] + a[3] + a[4] + a[5] + a[6], ".....");
    EXPECT_EQ(a[7], "RECID=" + std::to_string(id));
    // Restores sample order from the groups: s1 is a[9], s2 is b[9], s3 is a[10].
    std::string joined = s[0] + "\t" + s[1] + "\t" + s[2] + "\t" + s[3] + "\t" + s[4] + "\t" + s[5] + "\t" + s[6] +
                         "\t" + info + "\t" + a[8] + "\t" + a[9] + "\t" + b[9] + "\t" + a[10];
    EXPECT_EQ(joined, recs[i].line);
  }

  // Long records are indexed to their END in every output.
  if (vcftest::haveTool("tabix")) {
    for (const auto& r : recs) {
      // Only records spanning at least 16384 positions are checked, and only the last 10 positions
      // are queried; the start lies far before that window, so the index must record the END.
      if (r.end - r.start < 16384) continue;
      std::string region = r.contig + ":" + std::to_string(r.end - 10) + "-" + std::to_string(r.end);
      // POS is 1-based, and the tabs around it keep it from matching part of another number.
      std::string pos = "\t" + std::to_string(r.start + 1) + "\t";
      EXPECT_NE(testutil::quietTool("tabix " + quote(mainPath) + " " + region).find(pos), std::string::npos) << region;
      // Group lines carry no END, so only the file's own index knows the
      // span: the chunks it gives for the window must hold the line.
      std::unique_ptr<GenomeIndex> idx{GenomeIndex::createFor(bPath.c_str(), {})};
      ASSERT_TRUE(idx->load(bPath.c_str()));
      GenomeIndex::ContigIndex* ci = idx->getContigIndex(r.contig.c_str());
      ASSERT_NE(ci, nullptr);
      std::vector<IndexChunk> chunks;
      // Only the chunks the index gives for the window are read, so the line is found only if the
      // index places it there.
      ci->query(r.end - 10, r.end, chunks);
      idx->releaseContigIndex(ci);
      std::unique_ptr<IOHandle> in{IOHandle::openCompressed(bPath.c_str(), "r")};
      std::string got;
      for (const IndexChunk& c : chunks) {
        // Chunk offsets are positions in the compressed stream; lines are read until the position
        // reaches the chunk end.
        in->seek(c.begin, 0);
        char buf[4096];
        while (uint64_t(in->seek(0, 1)) < c.end) {
          int64_t n = in->read_until(buf, sizeof(buf), '\n');
          if (n <= 0) break;
          got.append(buf, size_t(n));
        }
      }
      // Matches the line by CHROM followed by its tab-bounded POS.
      EXPECT_NE(got.find(r.contig + pos), std::string::npos) << region;
    }
  }
}

// A corrupt part stops the split with a message.
TEST(VcfSplitWriter, CorruptPartFails) {
  testutil::TempDir dir;
  std::string headerText = header3();
  VCFHeader header;
  MemoryIOHandle mem(headerText.data(), headerText.size());
  header.read(mem);
  VCFSplitWriter w("Test", {"vcf", false, false, false});
  w.open((dir / "m.vcf").c_str(), {{dir / "g.vcf", {0}}});
  w.writeHeader(header);
  std::unique_ptr<VCFWriter> clone{w.clone()};
  std::string temp = dir / "t.vcf";
  clone->open(temp.c_str());
  clone->beginContig("chr1");
  {
    VCFWriter::RecordScope s(*clone, 0, 1);
    // POS "x5" is not a number, so splitting this part must fail.
    s.printf("chr1\tx5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\t0/1\n");
  }
  GVCFWriter::Result res;
  res.first.clear(0);
  res.last.clear(10);
  clone->endContig(res);
  clone->close();
  // mergeTempFile must throw a RuntimeError; reaching ADD_FAILURE means it returned.
  try {
    w.mergeTempFile(&res, temp.c_str());
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Error splitting output"), std::string::npos) << e.what();
  }
}

}  // namespace
