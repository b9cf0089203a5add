// Remote object files against a scripted server: ranges, sizes and times,
// and every way an answer can be wrong, each a failed read with its cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/http_stub.h"
#include "readdata/s3file/HTTPFile.h"
#include "testutil.h"

using namespace httpstub;

namespace {

using Handle = std::unique_ptr<IOHandle>;

// Quick timeouts and pauses for the shared client of remote files.
struct QuickClient {
  QuickClient() {
    HTTPTimeouts& t = remoteFileClient().timeouts;
    saved = t;
    t.connectMs = 2000;
    t.ioMs = 1000;
    t.backoffMs = 1;
  }
  ~QuickClient() { remoteFileClient().timeouts = saved; }
  HTTPTimeouts saved;
};

std::string expectedBytes(int64_t from, int64_t to) {
  std::string s;
  for (int64_t i = from; i < to; ++i) s += objectByte(i);
  return s;
}

std::vector<std::string> rangesAsked(const StubServer& server) {
  std::vector<std::string> out;
  for (const Received& r : server.requests())
    out.push_back(r.head.substr(0, r.head.find(' ')) + " " + headerOf(r.head, "Range"));
  return out;
}

}  // namespace

TEST(HTTPFile, SequentialReadAsksOneRangePerMebibyte) {
  QuickClient quick;
  const int64_t size = 2500000;
  StubServer server({object(size)});
  Handle h(IOHandle::open(server.url("/obj").c_str(), "r"));
  ASSERT_NE(h, nullptr) << std::strerror(errno);
  EXPECT_EQ(h->size(), size);
  EXPECT_EQ(h->mtime(), 784111777);
  std::string got(size + 10, '\0');
  int64_t n = 0;
  for (int64_t r; (r = h->read(got.data() + n, 700000)) > 0;) n += r;
  got.resize(size_t(n));
  EXPECT_EQ(got, expectedBytes(0, size));
  EXPECT_EQ(rangesAsked(server), std::vector<std::string>({"HEAD ", "GET bytes=0-1048575",
                                                            "GET bytes=1048576-2097151", "GET bytes=2097152-2499999"}));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(h->close(), 0);
}

TEST(HTTPFile, SeeksStayInsideTheObjectAndDupsReadAlone) {
  QuickClient quick;
  const int64_t size = 3000;
  StubServer server({object(size)});
  Handle h(IOHandle::open(server.url("/obj").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  char c;
  EXPECT_EQ(h->seek(size, 0), size);
  EXPECT_EQ(h->read(&c, 1), 0);
  EXPECT_EQ(h->seek(size + 1, 0), -1);
  EXPECT_EQ(h->errorCode(), EINVAL);
  Handle d(h->dup());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->seek(1234, 0), 1234);
  std::string got(10, '\0');
  EXPECT_EQ(d->read(got.data(), 10), 10);
  EXPECT_EQ(got, expectedBytes(1234, 1244));
  EXPECT_EQ(d->size(), size);
  // The duplicate asked for no size of its own.
  EXPECT_EQ(server.requests().size(), 2u);
  char buf[8];
  EXPECT_EQ(d->write(buf, 1), -1);
  EXPECT_EQ(d->errorCode(), EBADF);
}

TEST(HTTPFile, EmptyObjectReadsNothing) {
  QuickClient quick;
  StubServer server({object(0)});
  Handle h(IOHandle::open(server.url("/empty").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  char c;
  EXPECT_EQ(h->size(), 0);
  EXPECT_EQ(h->read(&c, 1), 0);
}

TEST(HTTPFile, FaultyAnswersFailWithTheirCause) {
  QuickClient quick;
  struct Case {
    const char* name;
    Json faults;
    bool opens;          // the size request succeeds
    int errnoWanted;     // of the open or of the first read
    const char* cause;   // in standard error; null: nothing printed
    size_t requests;     // requests the server saw
  };
  const std::vector<Case> cases = {
      // Missing objects are looked for quietly: indexes have several names.
      {"not found", {{"status", 404}}, false, ENOENT, nullptr, 1},
      {"forbidden", {{"status", 403}}, false, EACCES, "HTTP status 403", 1},
      {"server errors are retried", {{"status", 503}}, false, EIO, "HTTP status 503", 4},
      {"size unknown", {{"noLength", true}}, false, EIO, "no Content-Length", 1},
      // The range ignored for an object larger than one refill.
      {"range ignored", {{"ignoreRange", true}}, true, EIO, "more than the byte range", 2},
      {"another range", {{"wrongRange", true}}, true, EIO, "answered the range bytes 1-", 2},
      {"body cut short is retried", {{"short", true}}, true, EIO, "connection closed", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer server({object(3 << 20, c.faults)});
    testing::internal::CaptureStderr();
    errno = 0;
    Handle h(IOHandle::open(server.url("/obj").c_str(), "r"));
    int openErrno = errno;
    int readResult = 0, readErrno = 0;
    if (h) {
      char buf[100];
      readResult = int(h->read(buf, sizeof buf));
      readErrno = h->errorCode();
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (c.opens) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(readResult, -1);
      EXPECT_EQ(readErrno, c.errnoWanted);
      EXPECT_EQ(h->close(), -1);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(openErrno, c.errnoWanted);
    }
    if (c.cause) {
      EXPECT_NE(err.find(server.url("/obj")), std::string::npos) << err;
      EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(HTTPFile, SilentServerFailsTheOpenWithATimeout) {
  QuickClient quick;
  remoteFileClient().timeouts.ioMs = 250;
  StubServer server({stall()}, true);
  testing::internal::CaptureStderr();
  Handle h(IOHandle::open(server.url("/obj").c_str(), "r"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
}

TEST(HTTPFile, BufferNeverShrinksBelowAMebibyte) {
  QuickClient quick;
  const int64_t size = 9 << 20;
  StubServer server({object(size)});
  for (size_t asked : {size_t(4096), size_t(8) << 20}) {
    Handle h(IOHandle::open(server.url("/obj").c_str(), "r"));
    ASSERT_NE(h, nullptr);
    h->setBufferSize(asked);
    char c;
    ASSERT_EQ(h->read(&c, 1), 1);
  }
  auto ranges = rangesAsked(server);
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[1], "GET bytes=0-1048575");
  EXPECT_EQ(ranges[3], "GET bytes=0-8388607");
}

// Walkers on threads of their own, each with a duplicate of one handle or a
// handle of its own, share the client's pool of connections (the scripts
// run this under ThreadSanitizer too).
TEST(HTTPFile, EightWalkersShareOneClient) {
  QuickClient quick;
  const int64_t size = 5 << 20;
  StubServer server({object(size)});
  Handle first(IOHandle::open(server.url("/obj").c_str(), "r"));
  ASSERT_NE(first, nullptr);
  std::vector<std::thread> walkers;
  std::vector<int> wrong(8, -1);
  for (int w = 0; w < 8; ++w) {
    walkers.emplace_back([&, w] {
      Handle h(w % 2 ? first->dup() : IOHandle::open(server.url("/obj").c_str(), "r"));
      if (!h) return;
      int bad = 0;
      std::string got(4096, '\0');
      for (int64_t at = (w * 700001) % size; at + 4096 <= size; at += 1500007) {
        if (h->seek(at, 0) != at || h->read(got.data(), got.size()) != int64_t(got.size()) ||
            got != expectedBytes(at, at + 4096))
          ++bad;
      }
      wrong[w] = bad;
    });
  }
  for (auto& t : walkers) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_LT(server.connections(), int(server.requests().size()));
}

// A refill asks for the aligned MiB that holds the position, and a handle
// and its duplicates keep the blocks they fetched in common: walkers whose
// reads start anywhere in one block fetch it once between them, and going
// back to a block fetched before asks for nothing.
TEST(HTTPFile, DuplicatesFetchEachAlignedBlockOnce) {
  QuickClient quick;
  const int64_t size = (5 << 20) + 1000;
  const std::string last = "GET bytes=5242880-" + std::to_string(size - 1);
  using Reads = std::vector<std::pair<int64_t, int64_t>>;  // offset and length, in turn
  struct Case {
    const char* name;
    std::vector<Reads> walkers;  // more than one: duplicates on threads of their own
    std::vector<std::string> gets;  // sorted
  };
  std::vector<Reads> eight;
  for (int64_t w = 0; w < 8; ++w) eight.push_back({{w * 400000 + 777, 900000}, {size - 1000 - w * 600000, 1000}});
  const std::vector<Case> cases = {
      {"inside a block", {{{1500000, 10}}}, {"GET bytes=1048576-2097151"}},
      {"the last block", {{{size - 10, 10}}}, {last}},
      {"across a border", {{{2097000, 1000}}}, {"GET bytes=1048576-2097151", "GET bytes=2097152-3145727"}},
      {"back to a block fetched before",
       {{{100, 10}, {3000000, 10}, {200, 10}, {1048575, 2}}},
       {"GET bytes=0-1048575", "GET bytes=1048576-2097151", "GET bytes=2097152-3145727"}},
      {"eight duplicates over neighbouring stretches",
       eight,
       {"GET bytes=0-1048575", "GET bytes=1048576-2097151", "GET bytes=2097152-3145727",
        "GET bytes=3145728-4194303", "GET bytes=4194304-5242879", last}},
  };
  StubServer server({object(size)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    Handle first(IOHandle::open(server.url("/obj").c_str(), "r"));
    ASSERT_NE(first, nullptr);
    std::vector<int> wrong(c.walkers.size(), -1);
    auto walk = [&](size_t w, IOHandle* h) {
      int bad = 0;
      for (auto [at, n] : c.walkers[w]) {
        std::string got(size_t(n), '\0');
        if (h->seek(at, 0) != at || h->read(got.data(), got.size()) != n || got != expectedBytes(at, at + n)) ++bad;
      }
      wrong[w] = bad;
    };
    if (c.walkers.size() == 1) {
      walk(0, first.get());
    } else {
      std::vector<std::thread> threads;
      for (size_t w = 0; w < c.walkers.size(); ++w)
        threads.emplace_back([&, w] {
          Handle d(first->dup());
          if (d) walk(w, d.get());
        });
      for (auto& t : threads) t.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(c.walkers.size(), 0));
    auto asked = rangesAsked(server);
    std::vector<std::string> gets(asked.begin() + std::ptrdiff_t(before) + 1, asked.end());
    EXPECT_EQ(asked[before], "HEAD ");
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ(gets, c.gets);
  }
}

namespace {

std::string blockRange(int64_t block, int64_t size) {
  const int64_t mib = 1 << 20;
  return "GET bytes=" + std::to_string(block * mib) + "-" + std::to_string(std::min((block + 1) * mib, size) - 1);
}

std::vector<std::string> sortedGets(const StubServer& server) {
  std::vector<std::string> gets;
  for (const std::string& r : rangesAsked(server))
    if (r.compare(0, 4, "GET ") == 0) gets.push_back(r);
  std::sort(gets.begin(), gets.end());
  return gets;
}

}  // namespace

// Reading three blocks in a row marks a stream: the next four blocks are
// fetched in the background before they are read, and no block is asked
// for twice however the reads and the fetches interleave.
TEST(HTTPFile, StreamingReadsFetchTheNextBlocksAhead) {
  QuickClient quick;
  const int64_t mib = 1 << 20, size = 9 * mib + 1000;
  StubServer server({object(size)});
  Handle h(IOHandle::open(server.url("/obj").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  std::string got(size_t(size), '\0');
  int64_t n = 0;
  while (n < 2 * mib + 1) {
    int64_t r = h->read(got.data() + n, size_t(std::min<int64_t>(700000, 2 * mib + 1 - n)));
    ASSERT_GT(r, 0);
    n += r;
  }
  std::vector<std::string> ahead;
  for (int64_t b = 0; b <= 6; ++b) ahead.push_back(blockRange(b, size));
  std::sort(ahead.begin(), ahead.end());
  for (int i = 0; i < 500 && sortedGets(server) != ahead; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sortedGets(server), ahead);
  for (int64_t r; (r = h->read(got.data() + n, 700000)) > 0;) n += r;
  ASSERT_EQ(n, size);
  EXPECT_EQ(got, expectedBytes(0, size));
  std::vector<std::string> all;
  for (int64_t b = 0; b <= 9; ++b) all.push_back(blockRange(b, size));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sortedGets(server), all);
}

// A block whose background fetch fails is fetched again by the reader, with
// its own retries; only the reader's failure is reported.
TEST(HTTPFile, FailedFetchAheadLeavesTheReaderItsOwnAttempts) {
  QuickClient quick;
  const int64_t mib = 1 << 20, size = 8 * mib;
  StubServer server({object(size, {{"failFrom", 3 * mib}})});
  Handle h(IOHandle::open(server.url("/obj").c_str(), "r"));
  ASSERT_NE(h, nullptr);
  std::string got(size_t(3 * mib), '\0');
  testing::internal::CaptureStderr();
  int64_t n = 0;
  for (int64_t r; n < 3 * mib && (r = h->read(got.data() + n, size_t(std::min<int64_t>(700000, 3 * mib - n)))) > 0;)
    n += r;
  char c;
  const int64_t last = h->read(&c, 1);
  const int wanted = h->errorCode();
  h.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 3 * mib);
  EXPECT_EQ(got, expectedBytes(0, 3 * mib));
  EXPECT_EQ(last, -1);
  EXPECT_EQ(wanted, EIO);
  size_t reports = 0;
  for (size_t at = err.find("Failed to read"); at != std::string::npos; at = err.find("Failed to read", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << err;
  EXPECT_NE(err.find("HTTP status 503"), std::string::npos) << err;
  const std::vector<std::string> gets = sortedGets(server);
  // One background attempt, then the reader's four.
  EXPECT_EQ(std::count(gets.begin(), gets.end(), blockRange(3, size)), 5);
}
