// Exceptions and the error-message formatter.
//
// Every failure travels as one of three exception classes carrying a ready
// message.  Messages are built by one printf-style formatter that prefixes
// "Error: " and writes into a per-thread 4 KiB buffer.  Each format text given
// to the formatter through ERROR_MESSAGE / ERROR_FORMAT is placed by the
// compiler into a dedicated linker section, so the list of every error format
// of the program exists at build time without a hand-kept list; the driver's
// --query_error_format prints it.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Run-time failures: input/output, corrupt or inconsistent input.
class RuntimeError : public Exception {
 public:
  using Exception::Exception;
};

// Bad options, option values and arguments.
class InvalidArgument : public Exception {
 public:
  using Exception::Exception;
};

// The coded variant of `format`, or "Error: " + format, in this thread's buffer.
// Prefer ERROR_FORMAT, which also registers the format.
const char* errorFormat(const char* format);

// Formats the arguments with errorFormat(format) into this thread's buffer.
// The text stays valid until the next errorFormat/errorMessage on this thread.
// Prefer ERROR_MESSAGE, which also registers the format.
const char* errorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints every registered error format once, "-1\t" before each, ordered
// without regard to case (the driver's --query_error_format).
void dumpErrorFormats(FILE* out);

// Number of registration sites naming `format` (by content); 0 if none.
int errorFormatUses(const char* format);

namespace error_detail {
struct FormatSite {
  const char* format;
};
}  // namespace error_detail

// Places one record naming `fmt` into the error-format section.  The record
// is emitted wherever the macro is compiled in, whether or not it runs.
#define VQ_REGISTER_ERROR_FORMAT(fmt)                                            \
  do {                                                                           \
    __attribute__((section("vq_error_formats"), used)) static const ::error_detail::FormatSite \
        vq_error_site_{fmt};                                                     \
    (void)vq_error_site_;                                                        \
  } while (0)

// errorMessage(fmt, ...) with `fmt` registered; `fmt` must be a string literal.
#define ERROR_MESSAGE(fmt, ...) \
  ({                            \
    VQ_REGISTER_ERROR_FORMAT(fmt); \
    ::errorMessage(fmt __VA_OPT__(, ) __VA_ARGS__); \
  })

// errorFormat(fmt) with `fmt` registered; `fmt` must be a string literal.
#define ERROR_FORMAT(fmt)        \
  ({                             \
    VQ_REGISTER_ERROR_FORMAT(fmt); \
    ::errorFormat(fmt);          \
  })
