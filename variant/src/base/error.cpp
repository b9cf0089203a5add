#include "base/error.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The linker provides these bounds for every section whose name is a C
// identifier; weak, so a program without a single error site still links.
extern "C" {
extern const error_detail::FormatSite __start_vq_error_formats[] __attribute__((weak));
extern const error_detail::FormatSite __stop_vq_error_formats[] __attribute__((weak));
}

namespace {

constexpr size_t kBufferSize = 4096;
thread_local char tlsBuffer[kBufferSize];

// Coded formats ("<code>) <format>") would replace the plain "Error: " prefix.
// None are defined; the map stays so that dumpErrorFormats keeps its grouping.
const char* const kCodedFormats[] = {nullptr};

struct ErrorFormatRegistry {
  std::map<std::string, int> uses;           // format text -> number of sites
  std::map<std::string, std::string> coded;  // format text -> coded entry

  ErrorFormatRegistry() {
    for (const char* const* c = kCodedFormats; *c; ++c) {
      const char* close = std::strchr(*c, ')');
      if (!close || !close[1]) continue;
      coded[close + 2] = *c;
    }
    if (!__start_vq_error_formats || !__stop_vq_error_formats) return;
    for (const error_detail::FormatSite* s = __start_vq_error_formats; s < __stop_vq_error_formats;
         ++s) {
      if (s->format) ++uses[s->format];
    }
  }
};

const ErrorFormatRegistry& registry() {
  static const ErrorFormatRegistry r;
  return r;
}

const char* codedFormat(const char* format) {
  const auto& coded = registry().coded;
  if (coded.empty()) return nullptr;
  auto it = coded.find(format);
  return it == coded.end() ? nullptr : it->second.c_str();
}

int codeOf(const std::string& entry) {
  size_t i = entry.find_first_of("0123456789");
  return i == std::string::npos ? -1 : std::atoi(entry.c_str() + i);
}

// Listed texts are compared without regard to case or to a final newline,
// which the listing adds where a format lacks one.
std::string listingKey(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

bool lessNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(listingKey(a).c_str(), listingKey(b).c_str()) < 0;
}

bool equalNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(listingKey(a).c_str(), listingKey(b).c_str()) == 0;
}

}  // namespace

const char* errorFormat(const char* format) {
  if (const char* coded = codedFormat(format)) return coded;
  std::snprintf(tlsBuffer, kBufferSize, "Error: %s", format);
  return tlsBuffer;
}

const char* errorMessage(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (const char* coded = codedFormat(format)) {
    std::vsnprintf(tlsBuffer, kBufferSize, coded, ap);
    va_end(ap);
    return tlsBuffer;
  }
  // The prefixed format sits at the start of the buffer, the message right
  // after its terminator: one buffer, no allocation, safe on any thread.
  int n = std::snprintf(tlsBuffer, kBufferSize, "Error: %s", format);
  size_t used = std::min(static_cast<size_t>(n) + 1, kBufferSize - 1);
  char* out = tlsBuffer + used;
  std::vsnprintf(out, kBufferSize - used, tlsBuffer, ap);
  va_end(ap);
  return out;
}

int errorFormatUses(const char* format) {
  const auto& uses = registry().uses;
  auto it = uses.find(format);
  return it == uses.end() ? 0 : it->second;
}

void dumpErrorFormats(FILE* out) {
  const ErrorFormatRegistry& r = registry();
  std::map<int, std::vector<std::string>> groups;
  for (const auto& [key, entry] : r.coded) groups[codeOf(entry)].push_back(key);
  for (const auto& [text, count] : r.uses) {
    if (!r.coded.count(text)) groups[-1].push_back(text);
  }
  const char* topEnv = std::getenv("match_error_format_top");
  int top = topEnv ? std::atoi(topEnv) : 1;
  for (auto& [code, texts] : groups) {
    std::stable_sort(texts.begin(), texts.end(), lessNoCase);
    auto last = std::unique(texts.begin(), texts.end(), equalNoCase);
    texts.erase(last, texts.end());
    for (const std::string& t : texts) {
      std::fprintf(out, "%d\t%s", code, t.c_str());
      if (t.empty() || t.back() != '\n') std::fputc('\n', out);
      // Nearest coded formats would follow here; with no coded formats there
      // is nothing to suggest.
      (void)top;
    }
  }
}
