/*
 * Splits text at whole multi-character separators, either into copies or as in-place pointers, and
 * builds key/value maps and lists on top of those splits. Also holds the strict bool, double and
 * int32 parsers, lower-casing, and a read-only stdio stream over memory made with glibc's
 * fopencookie. The key/value parsers call splitAtSeparator and then splitKeyValue on each item.
 * The memory stream's cookie is allocated in openMemoryStream and freed by its close callback when
 * the stream is closed.
 */
#include "base/textutil.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// An empty separator would match everywhere without advancing; it matches
// nowhere instead.
size_t findSeparator(const std::string& text, const std::string& sep, size_t from) {
  return sep.empty() ? std::string::npos : text.find(sep, from);
}

}  // namespace

void splitAtSeparator(const std::string& text, const std::string& sep, std::vector<std::string>& out) {
  size_t begin = 0;
  // begin skips the whole separator. With "a,,b," and ",": pieces "a", "" and "b"; begin ends at
  // 5, the text's length, so no rest is added.
  for (size_t at; (at = findSeparator(text, sep, begin)) != std::string::npos; begin = at + sep.size()) {
    out.push_back(text.substr(begin, at - begin));
  }
  // Text after the last separator counts only when there is some: "a," is
  // one piece, not two.
  if (begin < text.size()) out.push_back(text.substr(begin));
}

void splitInPlace(char* text, const char* sep, std::vector<char*>& out) {
  size_t sepLen = std::strlen(sep);
  char* begin = text;
  // Without the sepLen check, strstr with an empty separator would match at begin forever.
  for (char* at; sepLen > 0 && (at = std::strstr(begin, sep)) != nullptr; begin = at + sepLen) {
    out.push_back(begin);
    *at = '\0';
  }
  if (*begin != '\0') out.push_back(begin);
}

void splitKeyValue(const std::string& text, const std::string& sep, std::string& key, std::string& value) {
  size_t at = findSeparator(text, sep, 0);
  if (at == std::string::npos) {
    key = text;
    value.clear();
    return;
  }
  key = text.substr(0, at);
  // Only the first separator splits: "a=b=c" gives key "a" and value "b=c".
  value = text.substr(at + sep.size());
}

void parseKeyValueMap(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                      std::map<std::string, std::string>& out) {
  std::vector<std::string> items;
  splitAtSeparator(text, itemSep, items);
  std::string key, value;
  for (const std::string& item : items) {
    splitKeyValue(item, kvSep, key, value);
    // operator[] makes a later duplicate key overwrite the earlier value.
    out[key] = value;
  }
}

void parseKeyValueList(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                       std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<std::string> items;
  splitAtSeparator(text, itemSep, items);
  std::string key, value;
  for (const std::string& item : items) {
    splitKeyValue(item, kvSep, key, value);
    out.emplace_back(key, value);
  }
}

int32_t parseBool(const char* text, bool& out) {
  if (!text) return EINVAL;
  if (strcasecmp(text, "true") == 0) {
    out = true;
    return 0;
  }
  if (strcasecmp(text, "false") == 0) {
    out = false;
    return 0;
  }
  return EINVAL;
}

int32_t parseDoubleInRange(const char* text, double min, double max, double& out) {
  if (!text) return EINVAL;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  int err = errno;
  out = value;
  // Positive overflow. Negative overflow returns -HUGE_VAL, which is nonzero, so it goes to the
  // branch below and is clamped to min there.
  if (err == ERANGE && value == HUGE_VAL) {
    if (HUGE_VAL > max) out = max;
    return ERANGE;
  }
  // Skipped only when strtod reported an error and returned zero, which is underflow.
  if (err == 0 || value != 0 || std::isnan(value)) {
    // Nothing converted, as with "abc"; out then holds 0.
    if (end == text) return EINVAL;
    if (value < min) {
      out = min;
      return ERANGE;
    }
    if (value > max) {
      out = max;
      return ERANGE;
    }
    return 0;
  }
  // Underflow to zero: keep the value inside the range.
  if (0.0 < min) {
    out = min;
  } else if (0.0 > max) {
    out = max;
  }
  return ERANGE;
}

int32_t parseDouble(const char* text, double& out) { return parseDoubleInRange(text, -DBL_MAX, DBL_MAX, out); }

bool parseInt32(const char* text, int32_t& out) {
  if (!text) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // A nonzero *end refuses trailing text such as "12x"; the range test is needed because long long
  // is wider than int32.
  if (end == text || *end || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = int32_t(v);
  return true;
}

namespace {

struct MemoryCookie {
  const char* data;
  size_t size;
  size_t pos;
};

ssize_t memoryRead(void* cookie, char* buf, size_t len) {
  auto* c = static_cast<MemoryCookie*>(cookie);
  // pos never exceeds size, because both read and seek keep it there, so this cannot wrap; a zero
  // return is end of file to stdio.
  size_t n = std::min(len, c->size - c->pos);
  if (n) std::memcpy(buf, c->data + c->pos, n);
  c->pos += n;
  return static_cast<ssize_t>(n);
}

int memorySeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<MemoryCookie*>(cookie);
  off64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<off64_t>(c->pos); break;
    case SEEK_END: base = static_cast<off64_t>(c->size); break;
    default: errno = EINVAL; return -1;
  }
  // Overflow-safe form of base + *offset outside [0, size].
  if (*offset < -base || *offset > static_cast<off64_t>(c->size) - base) {
    errno = EINVAL;
    return -1;
  }
  c->pos = static_cast<size_t>(base + *offset);
  *offset = static_cast<off64_t>(c->pos);
  return 0;
}

int memoryClose(void* cookie) {
  // The close callback owns the cookie; it runs when the stream is closed.
  delete static_cast<MemoryCookie*>(cookie);
  return 0;
}

}  // namespace

FILE* openMemoryStream(const void* data, size_t size, const char* mode) {
  // No write callback is installed, so only reading is accepted.
  if (!mode || std::strcmp(mode, "r") != 0) {
    errno = EPERM;
    return nullptr;
  }
  auto* cookie = new MemoryCookie{static_cast<const char*>(data), size, 0};
  cookie_io_functions_t io{};
  io.read = memoryRead;
  io.seek = memorySeek;
  io.close = memoryClose;
  FILE* stream = fopencookie(cookie, "r", io);
  // fopencookie failed, so memoryClose will never run and the cookie is freed here.
  if (!stream) delete cookie;
  return stream;
}

std::string lowerCase(const char* text) {
  std::string s = text ? text : "";
  // The unsigned char cast keeps negative chars out of tolower, where they are undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
