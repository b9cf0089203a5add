// Tagged log lines through one process-wide sink on standard error:
// "%F/%T.%06d TAG LEVEL:message".
#pragma once

#include <cstdint>
#include <cstdio>

enum LogLevel : int32_t { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDebug = 3, kLogTrace = 4 };

class Logger {
 public:
  class Engine {
   public:
    virtual ~Engine() = default;
    virtual void log(int32_t level, const char* message, const char* tag) = 0;
  };

  // A null tag gives a silent logger (after one "INIT ERROR" line).
  explicit Logger(const char* tag);

  void log(int32_t level, const char* message) const {
    if (engine && level <= this->level) engine->log(level, message, tag);
  }
  // printf-style helpers; the message is formatted into 1 KiB.
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warn(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  int32_t level;
  Engine* engine;
  const char* tag;
};

// The only sink: one formatted write per line on a line-buffered stream, so
// lines of different threads never interleave.
class StdioLoggerEngine : public Logger::Engine {
 public:
  explicit StdioLoggerEngine(FILE* stream, int32_t level = kLogInfo);
  ~StdioLoggerEngine() override;
  void log(int32_t level, const char* message, const char* tag) override;

  FILE* stream;
  int32_t level;
};

// Name printed for a level: "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
const char* logLevelName(int32_t level);
