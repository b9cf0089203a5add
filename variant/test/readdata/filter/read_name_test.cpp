// Read-name sets in memory and in LMDB, and the read-name filter, checked
// against samtools view -N.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/filter/ReadNameSet.h"
#include "readdata/read/Read.h"
#include "testutil.h"

namespace {

using testutil::shell;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kData = VQ_TEST_DATA;

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& l : lines) out << l << "\n";
}

// Both kinds of set hold the names of a list file alike: comments skipped,
// white space trimmed, duplicates once.
TEST(ReadNameSets, LoadListFilesAlike) {
  testutil::TempDir dir;
  writeLines(dir / "list.txt", {"# a comment", "  r1  ", "r2\t", "r1", "", "#r3", "r:4/1"});
  std::unique_ptr<StringSetBase> hash(new StringHashSet());
  std::unique_ptr<StringSetBase> mdb(new StringMdbSet((dir / "set.db").c_str(), "w", 10485760));
  for (StringSetBase* set : {hash.get(), mdb.get()}) {
    ASSERT_TRUE(set->load((dir / "list.txt").c_str()));
    for (const char* name : {"r1", "r2", "r:4/1"}) EXPECT_TRUE(set->contains(name)) << name;
    for (const char* name : {"r3", "#r3", "r", "r1 "}) EXPECT_FALSE(set->contains(name)) << name;
    EXPECT_FALSE(set->load((dir / "missing.txt").c_str()));
  }
  EXPECT_EQ(mdb->size(), 3u);
  // The database file holds the names once the set is closed.
  mdb.reset();
  StringMdbSet again((dir / "set.db").c_str(), "r", 10485760);
  EXPECT_TRUE(again.contains("r2"));
  EXPECT_EQ(again.size(), 3u);
  EXPECT_THROW(StringMdbSet((dir / "absent.db").c_str(), "r", 10485760), RuntimeError);
}

// A name the database cannot store makes insert and load fail: a list is
// never silently incomplete.
TEST(ReadNameSets, NamesThatCannotBeStoredAreReported) {
  testutil::TempDir dir;
  StringMdbSet set((dir / "set.db").c_str(), "w", 10485760);
  const std::string tooLong(600, 'n');  // beyond LMDB's key size
  EXPECT_FALSE(set.insert(tooLong.c_str()));
  writeLines(dir / "list.txt", {"a", tooLong, "b"});
  EXPECT_FALSE(set.load((dir / "list.txt").c_str()));
  EXPECT_TRUE(set.contains("a"));
  EXPECT_TRUE(set.contains("b"));
}

// A million names go into a set that starts with a 1 MiB map; the map grows
// in the file, not in the process's private memory.
TEST(ReadNameSets, MillionNamesOnDiskInBoundedMemory) {
  testutil::TempDir dir;
  {
    std::ofstream out(dir / "names.txt");
    for (int i = 0; i < 1000000; ++i) out << "HWI-ST:8:FC:" << (i % 8) << ":" << i << ":" << (i * 7) % 100000 << "\n";
  }
  auto privateKb = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return 0L;
  };
  long before = privateKb();
  StringMdbSet set((dir / "names.db").c_str(), "w", 1 << 20);
  ASSERT_TRUE(set.load((dir / "names.txt").c_str()));
  EXPECT_EQ(set.size(), 1000000u);
  EXPECT_TRUE(set.contains("HWI-ST:8:FC:7:999999:99993"));
  EXPECT_FALSE(set.contains("HWI-ST:8:FC:7:999999:99994"));
  EXPECT_LT(privateKb() - before, 32 * 1024) << "kB of private memory";
}

ReadFilter* makeFilter(const std::string& options) {
  const ReadFilterBuilder* builder = findReadFilterBuilder("ReadNameFilter");
  return builder ? builder->create("ReadNameFilter", options.c_str()) : nullptr;
}

TEST(ReadNameFilter, OptionsAndDecisions) {
  testutil::TempDir dir;
  writeLines(dir / "a.txt", {"a"});
  writeLines(dir / "b.txt", {"b"});
  ASSERT_TRUE(findReadFilterBuilder("ReadNameFilter"));
  auto names = listReadFilterNames(false);
  EXPECT_EQ(std::find(names.begin(), names.end(), "ReadNameFilter"), names.end()) << "hidden from the help";
  struct Case {
    std::string options;
    std::string kept;  // of the reads a, b, c; "!" marks a read flagged 0x400
  };
  const Case cases[] = {
      {"read_name=a|b", "ab"},
      {"read_name=a|b,exclude=true", "c"},
      {"read_name=a,include=false", "bc"},
      {"read_name_file=" + dir / "a.txt" + "|" + dir / "b.txt" + ",exclude=true", "c"},
      {"read_name=a,exclude=true,mark_dup=1", "a!bc"},
      {"read_name=a;read_name=b,exclude=true", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::unique_ptr<ReadFilter> filter(makeFilter(c.options));
    ASSERT_TRUE(filter);
    std::unique_ptr<ReadFilter> clone(filter->clone(nullptr));
    std::string kept;
    for (const char* n : {"a", "b", "c"}) {
      Read r;
      r.name = n;
      if (Read* out = clone->filter(&r)) kept += std::string(n) + ((out->flag & 0x400) ? "!" : "");
    }
    EXPECT_EQ(kept, c.kept);
  }
  for (const std::string& bad : std::vector<std::string>{"colour=red", "read_name_file=" + dir / "none.txt", "exclude=maybe"})
    EXPECT_FALSE(makeFilter(bad)) << bad;
}

// The driver's read filter keeps exactly what samtools view -N keeps, and
// drops exactly that with exclude=true; a list in LMDB does the same.
TEST(ReadNameFilter, SelectsAsSamtools) {
  testutil::TempDir dir;
  const std::string bam = kData + "/reads/sample1.bam";
  // Every 7th name, and both mates of each.
  ASSERT_EQ(std::system(("samtools view " + bam + " | cut -f1 | sort -u | awk 'NR%7==0' > " + dir / "names.txt").c_str()),
            0);
  {
    StringMdbSet set((dir / "names.db").c_str(), "w", 10485760);
    ASSERT_TRUE(set.load((dir / "names.txt").c_str()));
  }
  const std::string keptBySamtools = shell("samtools view -N " + dir / "names.txt" + " " + bam + " | sort");
  const std::string all = shell("samtools view " + bam + " | sort");
  ASSERT_FALSE(keptBySamtools.empty());
  for (const std::string list : {"names.txt", "names.db"}) {
    for (bool exclude : {false, true}) {
      SCOPED_TRACE(list + (exclude ? " exclude" : " include"));
      std::string out = dir / "out.bam";
      auto r = testutil::run({kDriver, "-i", bam, "--read_filter",
                              "ReadNameFilter,read_name_file=" + dir / list + (exclude ? ",exclude=true" : ""),
                              "--algo", "ReadWriter", out});
      ASSERT_EQ(r.status, 0) << r.err;
      std::string got = shell("samtools view " + out + " | sort");
      if (!exclude) {
        EXPECT_TRUE(got == keptBySamtools);
      } else {
        // Together with the kept reads they are the whole input.
        std::string both = shell("(samtools view " + out + "; samtools view -N " + dir / "names.txt" + " " + bam +
                                 ") | sort");
        EXPECT_TRUE(both == all);
        EXPECT_EQ(shell("samtools view -c " + out), std::to_string(std::count(all.begin(), all.end(), '\n') -
                                                                   std::count(keptBySamtools.begin(),
                                                                              keptBySamtools.end(), '\n')) +
                                                        "\n");
      }
    }
  }
}

}  // namespace
