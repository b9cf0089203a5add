/*
 * Tests the IOHandle byte streams: opening by path or URL prefix, buffered local files,
 * memory-mapped files, growable malloc blocks and fixed memory views, the C-style ioh_* entry
 * points with gzip output, and range copies between handles. Tests that need files write them into
 * a TempDir first, then check each call's return value together with the errno or errorCode() a
 * failure leaves. Handles are held in unique_ptr (Handle) so they are closed when a test ends;
 * those from ioh_open and ioh_gzopen are closed explicitly. Some tests run one case table over
 * several handle kinds, so each expectation covers all of them.
 */
#include "readdata/io/IOHandle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "testutil.h"

namespace {

using testutil::haveTool;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Letters only, so read_until never finds a newline inside the pattern, and the period is long, so
// a read from the wrong offset shows up as a mismatch; e.g. i=0 gives 'a', i=1 gives 'h', i=13
// gives (91+1)%26=14, 'o'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 13) % 26);
  return s;
}

using Handle = std::unique_ptr<IOHandle>;

}  // namespace

TEST(IOHandleOpen, FailuresReturnNullWithErrno) {
  TempDir dir;
  struct Case {
    std::string url;
    const char* mode;
    int errnoWanted;
  };
  const Case cases[] = {
      {dir / "missing", "r", ENOENT},
      // Remote objects are read only, and bucket URLs need a bucket and a
      // key; both are refused before any request.
      {"s3://bucket/key.bam", "w", EROFS},
      {"https://example.invalid/x.bam", "w", EROFS},
      {"s3://bucket", "r", ENOENT},
      {"oss://bucket:99/key", "r", ENOENT},
      {"s3://user@bucket/key", "r", ENOENT},
      {"s3://bucket/key?versionId=1", "r", ENOENT},
      // The prefix is case-sensitive: this is a local name, and missing.
      {"MMAP://" + dir / "x", "r", ENOENT},
      {"mmap://" + dir / "missing", "r", ENOENT},
      {dir / "no/such/dir/out", "w", ENOENT},
  };
  for (const auto& c : cases) {
    // Cleared per case so a value left by an earlier case cannot satisfy the check.
    errno = 0;
    Handle h(IOHandle::open(c.url.c_str(), c.mode));
    EXPECT_EQ(h, nullptr) << c.url;
    EXPECT_EQ(errno, c.errnoWanted) << c.url;
  }
  EXPECT_EQ(IOHandle::fileSize((dir / "missing").c_str()), -1);
}

TEST(IOHandleOpen, MmapMapsLocalFileAndRefusesEmpty) {
  TempDir dir;
  std::string data = pattern(100000);
  writeFile(dir / "f", data);
  writeFile(dir / "empty", "");
  Handle h(IOHandle::open(("mmap://" + dir / "f").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dynamic_cast<MemmapIOHandle*>(h.get()), nullptr);
  EXPECT_EQ(h->size(), int64_t(data.size()));
  // The buffer is 10 bytes larger than the file, so the read must stop at the file end and return
  // its size.
  std::string got(data.size() + 10, '\0');
  EXPECT_EQ(h->read(got.data(), got.size()), int64_t(data.size()));
  got.resize(data.size());
  EXPECT_EQ(got, data);
  errno = 0;
  // Mapping an empty file fails; only some nonzero errno is required, not a particular one.
  Handle empty(IOHandle::open(("mmap://" + dir / "empty").c_str(), "r"));
  EXPECT_EQ(empty, nullptr);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(IOHandle::fileSize((dir / "f").c_str()), int64_t(data.size()));
}

TEST(IOHandleModes, WrongDirectionFailsWithEbadf) {
  TempDir dir;
  writeFile(dir / "in", "hello");
  Handle reader(IOHandle::open((dir / "in").c_str(), "r"));
  Handle writer(IOHandle::open((dir / "out").c_str(), "w"));
  MallocIOHandle memWriter;
  MemoryIOHandle memReader("abc", 3);
  ASSERT_TRUE(reader && writer);
  char buf[8] = "xxxxxxx";
  struct Case {
    IOHandle* h;
    bool tryRead;
  };
  // Each handle is tried in the direction it was not opened for: writers are read, readers are
  // written.
  const Case cases[] = {{writer.get(), true}, {reader.get(), false}, {&memWriter, true}, {&memReader, false}};
  for (const auto& c : cases) {
    // The error field is sticky (see the end of this test), so it is reset before each case to
    // make errorCode() reflect only that case's call.
    c.h->error = 0;
    int64_t r = c.tryRead ? c.h->read(buf, 4) : c.h->write("abcd", 4);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c.h->errorCode(), EBADF);
    EXPECT_STREQ(buf, "xxxxxxx");  // untouched
  }
  // A written local file cannot seek (other than tell); a failure stays.
  EXPECT_EQ(writer->seek(0, 0), -1);
  // The write succeeds, yet errorCode() still reports the EBADF left by the failed seek.
  EXPECT_EQ(writer->write("abc", 3), 3);
  EXPECT_EQ(writer->errorCode(), EBADF);
}

TEST(IOHandleLocal, ReadsAcrossRefillsAndStopsAtEnd) {
  TempDir dir;
  std::string data = pattern(50000);  // a few 16 KB refills
  writeFile(dir / "f", data);
  Handle h(IOHandle::open((dir / "f").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  std::string got(40000, '\0');
  ASSERT_EQ(h->read(got.data(), 40000), 40000);
  EXPECT_EQ(got, data.substr(0, 40000));
  // 40000 bytes were consumed, so only the remaining 10000 of the 50000 come back, and the next
  // read returns 0.
  ASSERT_EQ(h->read(got.data(), 40000), 10000);
  EXPECT_EQ(got.substr(0, 10000), data.substr(40000));
  EXPECT_EQ(h->read(got.data(), 40000), 0);
  // A zero-length request returns 0 without recording an error.
  EXPECT_EQ(h->read(got.data(), 0), 0);
  EXPECT_EQ(h->errorCode(), 0);
}

TEST(IOHandleLocal, ReadUntilSplitsLongLines) {
  TempDir dir;
  // 30001 bytes, longer than the 20000-byte buffer, so the first line must arrive in two pieces.
  std::string line1 = pattern(30000) + "\n";
  std::string data = line1 + "short\nlast";
  writeFile(dir / "f", data);
  // The same line reading on every kind of stream.
  Handle local(IOHandle::open((dir / "f").c_str(), "r"));
  Handle mapped(IOHandle::open(("mmap://" + dir / "f").c_str(), "r"));
  MemoryIOHandle memory(data.data(), data.size());
  // The cast gives the braced list a single element type.
  for (IOHandle* h : {local.get(), mapped.get(), static_cast<IOHandle*>(&memory)}) {
    ASSERT_NE(h, nullptr);
    std::string buf(20000, '\0');
    ASSERT_EQ(h->read_until(buf.data(), 20000, '\n'), 20000);  // full buffer, no delimiter
    EXPECT_EQ(buf, line1.substr(0, 20000));
    // The rest of the long line: 30001 - 20000 = 10001 bytes, ending with the newline.
    ASSERT_EQ(h->read_until(buf.data(), 20000, '\n'), int64_t(line1.size() - 20000));
    EXPECT_EQ(buf.substr(0, line1.size() - 20000), line1.substr(20000));
    ASSERT_EQ(h->read_until(buf.data(), 20000, '\n'), 6);
    EXPECT_EQ(buf.substr(0, 6), "short\n");
    // The last line has no delimiter, so read_until stops at end of data with 4 bytes.
    ASSERT_EQ(h->read_until(buf.data(), 20000, '\n'), 4);
    EXPECT_EQ(buf.substr(0, 4), "last");
    EXPECT_EQ(h->read_until(buf.data(), 20000, '\n'), 0);
  }
}

TEST(IOHandleLocal, SeekAndTell) {
  TempDir dir;
  std::string data = pattern(40000);
  writeFile(dir / "f", data);
  Handle h(IOHandle::open((dir / "f").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  char c;
  struct Step {
    int64_t offset;
    int whence;
    int64_t want;  // -1: fails with EINVAL
  };
  // Whence 0, 1, 2 are start, current, end; e.g. {-50,1} after 100 gives 50, {1,2} past the
  // 40000-byte end and {-1,0} fail, and {-3,1} gives 19997 only because the previous step left the
  // position at 20000.
  const Step steps[] = {
      {100, 0, 100}, {-50, 1, 50},  {0, 2, 40000},     {1, 2, -1},  {-1, 0, -1},
      {39999, 0, 39999}, {20000, 0, 20000}, {-3, 1, 19997}, {-40000, 2, 0},
  };
  for (const auto& s : steps) {
    h->error = 0;
    int64_t r = h->seek(s.offset, s.whence);
    EXPECT_EQ(r, s.want) << s.offset << "/" << s.whence;
    if (s.want < 0) {
      EXPECT_EQ(h->errorCode(), EINVAL);
      continue;
    }
    // seek(0, 1) serves as tell: it must report the position just set.
    EXPECT_EQ(h->seek(0, 1), s.want);
    if (s.want < int64_t(data.size())) {
      ASSERT_EQ(h->read(&c, 1), 1);
      EXPECT_EQ(c, data[size_t(s.want)]);
      // Undoes the one-byte read so the next relative step starts from s.want.
      h->seek(-1, 1);
    } else {
      // At the end (40000) a read returns 0 rather than failing.
      EXPECT_EQ(h->read(&c, 1), 0);
    }
  }
}

TEST(IOHandleLocal, TellOfWrittenFileCountsBufferedBytes) {
  TempDir dir;
  Handle h(IOHandle::open((dir / "out").c_str(), "w"));
  ASSERT_NE(h, nullptr);
  std::string data = pattern(20000);
  EXPECT_EQ(h->write(data.data(), 100), 100);
  // Tell counts bytes still held in the write buffer, not only those already in the file.
  EXPECT_EQ(h->seek(0, 1), 100);
  EXPECT_EQ(h->write(data.data() + 100, 19900), 19900);
  EXPECT_EQ(h->seek(0, 1), 20000);
  // "x-42" is 4 characters; printf returns the formatted length.
  EXPECT_EQ(IOHandle::printf(h.get(), "%s-%d", "x", 42), 4);
  std::string longText(3000, 'z');
  // A 3001-character result ("z" x 3000 plus "!") is still written whole.
  EXPECT_EQ(IOHandle::printf(h.get(), "%s!", longText.c_str()), 3001);
  EXPECT_EQ(h->close(), 0);
  // Closing flushes the buffer, so the file holds every write in order.
  EXPECT_EQ(readFile(dir / "out"), data + "x-42" + longText + "!");
}

TEST(IOHandleLocal, DupReadsIndependentlyFromStart) {
  TempDir dir;
  std::string data = pattern(70000);
  writeFile(dir / "f", data);
  Handle h(IOHandle::open((dir / "f").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  std::string buf(30000, '\0');
  ASSERT_EQ(h->read(buf.data(), 30000), 30000);
  // Duplicated after 30000 bytes were read, yet each duplicate starts at 0 (checked below) with
  // its own position.
  Handle d1(h->dup());
  Handle d2(h->dup());
  ASSERT_TRUE(d1 && d2);
  EXPECT_TRUE(d1->shared());
  EXPECT_EQ(d1->seek(0, 1), 0);
  std::string a(70000, '\0'), b(70000, '\0');
  ASSERT_EQ(d1->read(a.data(), 1000), 1000);
  // d2 reads the whole file while d1 is part-way through, showing the positions do not interfere.
  ASSERT_EQ(d2->read(b.data(), 70000), 70000);
  ASSERT_EQ(d1->read(a.data() + 1000, 69000), 69000);
  EXPECT_EQ(a, data);
  EXPECT_EQ(b, data);
  // The original's position is unaffected by the duplicates' reads.
  ASSERT_EQ(h->read(buf.data(), 30000), 30000);  // the original goes on where it was
  EXPECT_EQ(buf, data.substr(30000, 30000));
  d1->seek(100, 0);
  EXPECT_EQ(d1->read(buf.data(), 10), 10);
  EXPECT_EQ(buf.substr(0, 10), data.substr(100, 10));
  // Both duplicates are released before the original is closed.
  d1.reset();
  d2.reset();
  EXPECT_EQ(h->close(), 0);
}

TEST(IOHandleMemory, MallocGrowsOnWriteAndSeek) {
  MallocIOHandle h;
  EXPECT_EQ(h.write("0123456789", 10), 10);
  // Seeking past the end grows the block to 20 bytes, and the gap reads back as zeros.
  EXPECT_EQ(h.seek(20, 0), 20);
  EXPECT_EQ(h.length(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 20),
            std::string("0123456789") + std::string(10, '\0'));
  // A negative absolute position is refused with EINVAL and leaves the block as it was.
  EXPECT_EQ(h.seek(-5, 0), -1);
  EXPECT_EQ(h.errorCode(), EINVAL);
  // Shrinking to 4 bytes pulls the position, 20 before, back to the new end.
  EXPECT_EQ(h.resize(4), 0);
  EXPECT_EQ(h.seek(0, 1), 4);
  // A view of its block reads what was written.
  Handle view(h.dup());
  char buf[8];
  EXPECT_EQ(view->read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // A plain view cannot grow.
  MemoryIOHandle fixed(buf, 4, true);
  EXPECT_EQ(fixed.write("abcdef", 6), -1);
  EXPECT_EQ(fixed.errorCode(), ENOMEM);
}

TEST(IOHandleEntryPoints, GetsGetcAndLevels) {
  TempDir dir;
  writeFile(dir / "lines", "one\ntwo\nlast");
  // The file is 12 bytes: "one\n" (0-3), "two\n" (4-7), "last" (8-11).
  IOHandle* h = ioh_open((dir / "lines").c_str(), "r");
  ASSERT_NE(h, nullptr);
  char buf[16];
  // A size of 1 leaves room only for the terminator; the next getc shows nothing was consumed.
  EXPECT_EQ(ioh_gets(buf, 1, h), nullptr);  // no room: nothing read
  EXPECT_EQ(ioh_getc(h), 'o');
  ASSERT_NE(ioh_gets(buf, sizeof buf, h), nullptr);
  EXPECT_STREQ(buf, "ne\n");
  ASSERT_NE(ioh_gets(buf, sizeof buf, h), nullptr);
  EXPECT_STREQ(buf, "two\n");
  ASSERT_NE(ioh_gets(buf, sizeof buf, h), nullptr);
  EXPECT_STREQ(buf, "last");
  // At the end gets returns null and getc returns -1, as with stdio.
  EXPECT_EQ(ioh_gets(buf, sizeof buf, h), nullptr);
  EXPECT_EQ(ioh_getc(h), -1);
  EXPECT_EQ(ioh_tell(h), 12);
  // ioh_seek returns 0 on success, not the new offset; position 4 is the 't' of "two".
  EXPECT_EQ(ioh_seek(h, 4, 0), 0);
  EXPECT_EQ(ioh_getc(h), 't');
  // Seeking past the 12-byte file fails, and that failure is what close reports.
  EXPECT_EQ(ioh_seek(h, 100, 0), -1);
  EXPECT_EQ(ioh_close(h), -1);  // close still reports the earlier failure

  // Compression level from the mode: a digit, 'u' for none, else default.
  std::string data = pattern(200000);
  struct Case {
    const char* mode;
    bool smallerThanInput;
  };
  // Levels 9, 1 and the default all make the 200000-byte text smaller; "u" stores it uncompressed,
  // so the output is not smaller than the input.
  const Case cases[] = {{"wb9", true}, {"wb1", true}, {"wb", true}, {"wbu", false}};
  for (const auto& c : cases) {
    std::string path = dir / std::string("gz_") + c.mode + ".gz";
    IOHandle* out = ioh_gzopen(path.c_str(), c.mode);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ioh_write(data.data(), 1, data.size(), out), int64_t(data.size()));
    EXPECT_EQ(ioh_putc('!', out), '!');
    EXPECT_EQ(ioh_close(out), 0);
    int64_t size = IOHandle::fileSize(path.c_str());
    EXPECT_EQ(size < int64_t(data.size()), c.smallerThanInput) << c.mode << " " << size;
    IOHandle* in = ioh_gzopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    std::string back(data.size() + 10, '\0');
    // Asks for 10 bytes more than were written and gets back the data plus the '!' from putc.
    EXPECT_EQ(ioh_read(back.data(), 1, back.size(), in), int64_t(data.size() + 1));
    back.resize(data.size() + 1);
    EXPECT_EQ(back, data + "!");
    EXPECT_EQ(ioh_close(in), 0);
    // Only when zcat is installed: the output must decompress with the standard tool to exactly
    // the same bytes.
    if (haveTool("zcat")) {
      std::string expect = dir / "expect";
      writeFile(expect, data + "!");
      EXPECT_EQ(std::system(("zcat '" + path + "' | cmp -s - '" + expect + "'").c_str()), 0) << c.mode;
    }
  }
}

TEST(IOHandleMemory, MappedFileGrowsWhenWritten) {
  TempDir dir;
  std::string path = dir / "mapped";
  std::string data = pattern(10000);
  {
    // Opening a mapped file for writing creates it, and each write extends it: 6000 then 4000
    // bytes.
    Handle h(IOHandle::open(("mmap://" + path).c_str(), "w"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->write(data.data(), 6000), 6000);
    EXPECT_EQ(h->write(data.data() + 6000, 4000), 4000);
    auto* mapped = dynamic_cast<MemmapIOHandle*>(h.get());
    ASSERT_NE(mapped, nullptr);
    // Shrinking below the 10000 bytes written is refused.
    EXPECT_EQ(mapped->resize(5), -1);  // a mapped file never shrinks
    EXPECT_EQ(h->errorCode(), EINVAL);
  }
  // The handle left scope above, so its writes must be in the file by now.
  EXPECT_EQ(readFile(path), data);
  // A handle opened with mode "q" still reports the file's size and a positive mtime.
  Handle probe(IOHandle::open(path.c_str(), "q"));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->size(), 10000);
  EXPECT_GT(probe->mtime(), 0);
}

// A plain range copy either copies exactly [from, to) or reports which side
// failed; a source that cannot reach the range or ends inside it is never
// taken for a complete copy.
TEST(IOHandleCopy, RangeCopyIsExactOrReportsTheFailingSide) {
  TempDir dir;
  const std::string data = pattern(50000);
  writeFile(dir / "src", data);
  struct Case {
    const char* name;
    int64_t from, to;
    bool readOnlyDestination;
    int expect;  // 0, -1 unsuitable, -2 source side, -3 destination side
  };
  // E.g. {40000, 60000} asks for 20000 bytes but the source ends after 10000, so the source side
  // fails; negative or reversed ranges are refused as -1 and the destination's own error is
  // expected to be set.
  const Case cases[] = {
      {"inside", 100, 20000, false, 0},
      {"to the end", 30000, 50000, false, 0},
      {"empty range", 700, 700, false, 0},
      {"range past the end", 40000, 60000, false, -2},
      {"start past the end", 50001, 50010, false, -2},
      {"negative start", -5, 10, false, -1},
      {"reversed range", 10, 5, false, -1},
      {"destination not writable", 0, 100, true, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reopened per case so every copy starts from a fresh source with no leftover error or
    // position.
    Handle src(IOHandle::open((dir / "src").c_str(), "r"));
    ASSERT_NE(src, nullptr);
    MallocIOHandle sink;
    // A one-byte fixed view, which cannot grow, so a 100-byte copy into it fails on the
    // destination side.
    MemoryIOHandle readOnly("x", 1);
    IOHandle* dst = c.readOnlyDestination ? static_cast<IOHandle*>(&readOnly) : &sink;
    EXPECT_EQ(dst->copyRange(src.get(), c.from, c.to, nullptr), c.expect);
    if (c.expect == 0) {
      const auto& got = sink.bytes();
      // For the empty range this compares against an empty string: a 0 return with nothing copied.
      EXPECT_EQ(std::string(got.begin(), got.end()), data.substr(size_t(c.from), size_t(c.to - c.from)));
    } else if (c.expect == -2) {
      EXPECT_NE(src->errorCode(), 0);
    } else {
      EXPECT_NE(dst->errorCode(), 0);
    }
  }
}
