#include "base/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Local date and time, microseconds, tag, five-wide level, message.
const char* const kLinePattern = R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} (\S+) (ERROR|WARN |INFO |DEBUG|TRACE):(.*))";

std::vector<std::string> readLines(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n') << "unterminated line: " << line;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Today's local date as the log stamps begin: "YYYY-MM-DD/".
std::string localDay() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char day[16];
  strftime(day, sizeof day, "%F/", &local);
  return day;
}

TEST(Logging, LevelNamesAreFiveWide) {
  const std::pair<int32_t, const char*> cases[] = {
      {kLogError, "ERROR"}, {kLogWarn, "WARN "}, {kLogInfo, "INFO "}, {kLogDebug, "DEBUG"}, {kLogTrace, "TRACE"}};
  for (const auto& [level, name] : cases) EXPECT_STREQ(logLevelName(level), name);
}

TEST(Logging, EngineWritesOneFormattedLine) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string dayBefore = localDay();
  {
    StdioLoggerEngine engine(f);
    EXPECT_EQ(engine.level, kLogInfo);
    engine.log(kLogWarn, "disk almost full", "Rivozidiza");
    engine.log(kLogError, "", "T");
  }
  const std::string dayAfter = localDay();
  auto lines = readLines(f);
  std::fclose(f);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  const std::regex re(kLinePattern);
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(m[1], "Rivozidiza");
  EXPECT_EQ(m[2], "WARN ");
  EXPECT_EQ(m[3], "disk almost full");
  ASSERT_TRUE(std::regex_match(lines[1], m, re)) << lines[1];
  EXPECT_EQ(m[3], "");

  // The stamp is the local date of the write (which may fall either side of
  // midnight).
  const std::string day = lines[0].substr(0, 11);
  EXPECT_TRUE(day == dayBefore || day == dayAfter) << day << " not " << dayBefore << " or " << dayAfter;
}

TEST(Logging, ThresholdDecidesWhatIsWritten) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  StdioLoggerEngine engine(f);
  Logger logger("Mod");
  logger.engine = &engine;
  ASSERT_EQ(logger.level, kLogInfo);
  logger.error("e%d", 1);
  logger.warn("w%s", "2");
  logger.info("i");
  logger.debug("hidden");
  logger.log(kLogTrace, "hidden");
  logger.level = kLogDebug;
  logger.debug("d");
  logger.log(kLogTrace, "hidden");
  auto lines = readLines(f);
  std::fclose(f);
  std::vector<std::string> got;
  const std::regex re(kLinePattern);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    got.push_back(m[2].str() + ":" + m[3].str());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ERROR:e1", "WARN :w2", "INFO :i", "DEBUG:d"}));
}

TEST(Logging, LongMessagesAreCutAtOneKibibyte) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  StdioLoggerEngine engine(f);
  Logger logger("Big");
  logger.engine = &engine;
  std::string big(5000, 'x');
  logger.info("%s", big.c_str());
  auto lines = readLines(f);
  std::fclose(f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(':', 20) + 1), std::string(1023, 'x'));
}

TEST(Logging, LinesOfThreadsNeverInterleave) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  StdioLoggerEngine engine(f);
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&engine, t] {
      std::string tag = "T";
      tag += std::to_string(t);
      // Long enough that a split write would show.
      std::string body(700, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) engine.log(kLogInfo, (std::to_string(i) + body).c_str(), tag.c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto lines = readLines(f);
  std::fclose(f);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  const std::regex re(kLinePattern);
  std::set<std::string> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 80);
    int t = std::stoi(m[1].str().substr(1));
    std::string msg = m[3];
    size_t digits = msg.find_first_not_of("0123456789");
    ASSERT_EQ(msg.substr(digits), std::string(700, static_cast<char>('a' + t)));
    seen.insert(m[1].str() + "/" + msg.substr(0, digits));
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

TEST(Logging, TaggedLoggersShareTheProcessSink) {
  Logger a("A"), b("B");
  ASSERT_NE(a.engine, nullptr);
  EXPECT_EQ(a.engine, b.engine);
  auto* sink = dynamic_cast<StdioLoggerEngine*>(a.engine);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->stream, stderr);
  EXPECT_EQ(a.level, sink->level);

  testing::internal::CaptureStderr();
  a.info("hello %d", 7);
  a.debug("not shown");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(std::string(kLinePattern) + "\n"))) << err;
  EXPECT_NE(err.find(" A INFO :hello 7\n"), std::string::npos) << err;
}

TEST(Logging, NullTagLoggerWritesInitLineOnceThenNothing) {
  testing::internal::CaptureStderr();
  Logger silent(nullptr);
  silent.error("e");
  silent.warn("w");
  silent.info("i");
  silent.debug("d");
  for (int level = kLogError; level <= kLogTrace; ++level) silent.log(level, "x");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(silent.engine, nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, std::regex(std::string(kLinePattern) + "\n"))) << err;
  EXPECT_EQ(m[1], "INIT");
  EXPECT_EQ(m[2], "ERROR");
  EXPECT_EQ(m[3], "Initial logger with NULL tag.");
}

}  // namespace
