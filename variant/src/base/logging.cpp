#include "base/logging.h"

#include <sys/time.h>

#include <cstdarg>
#include <ctime>

namespace {

// One formatted write per line: stdio locks the stream for the whole call,
// so lines of different threads never mix.
void writeLogLine(FILE* stream, const char* levelName, const char* tag, const char* message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[80];
  if (std::strftime(stamp, sizeof stamp, "%F/%T", &local) == 0) stamp[0] = '\0';
  std::fprintf(stream, "%s.%06d %s %s:%s\n", stamp, static_cast<int>(tv.tv_usec), tag, levelName, message);
}

StdioLoggerEngine* processEngine() {
  // Created on first use and never destroyed, so loggers used during static
  // destruction still have their sink.
  static StdioLoggerEngine* engine = new StdioLoggerEngine(stderr, kLogInfo);
  return engine;
}

void logFormatted(const Logger& logger, int32_t level, const char* fmt, va_list args) {
  if (!logger.engine || level > logger.level) return;
  char message[1024];
  std::vsnprintf(message, sizeof message, fmt, args);
  logger.engine->log(level, message, logger.tag);
}

}  // namespace

const char* logLevelName(int32_t level) {
  static const char* const names[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  if (level < 0 || level > kLogTrace) return "?????";
  return names[level];
}

StdioLoggerEngine::StdioLoggerEngine(FILE* stream, int32_t level) : stream(stream), level(level) {
  std::setvbuf(stream, nullptr, _IOLBF, 0);
}

StdioLoggerEngine::~StdioLoggerEngine() { std::fflush(stream); }

void StdioLoggerEngine::log(int32_t level, const char* message, const char* tag) {
  writeLogLine(stream, logLevelName(level), tag, message);
}

Logger::Logger(const char* tag) : level(kLogInfo), engine(nullptr), tag(tag) {
  if (tag) {
    StdioLoggerEngine* sink = processEngine();
    engine = sink;
    level = sink->level;
    return;
  }
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  writeLogLine(stderr, logLevelName(kLogError), "INIT", "Initial logger with NULL tag.");
  std::fflush(stderr);
}

#define VQ_LOGGER_HELPER(name, lvl)            \
  void Logger::name(const char* fmt, ...) const { \
    va_list args;                              \
    va_start(args, fmt);                       \
    logFormatted(*this, lvl, fmt, args);       \
    va_end(args);                              \
  }

VQ_LOGGER_HELPER(error, kLogError)
VQ_LOGGER_HELPER(warn, kLogWarn)
VQ_LOGGER_HELPER(info, kLogInfo)
VQ_LOGGER_HELPER(debug, kLogDebug)
