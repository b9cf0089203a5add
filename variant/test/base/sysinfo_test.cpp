#include "base/sysinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/error.h"

namespace {

// A processor made of a table of identification leaves.
struct FakeCpu {
  std::map<uint32_t, std::array<uint32_t, 4>> leaves;  // a, b, c, d
};
FakeCpu* fakeCpu = nullptr;

void fakeQuery(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  auto it = fakeCpu->leaves.find(leaf);
  for (int i = 0; i < 4; ++i) regs[i] = it == fakeCpu->leaves.end() ? 0 : it->second[i];
}

uint32_t word(const char* four) {
  uint32_t w;
  std::memcpy(&w, four, 4);
  return w;
}

FakeCpu makeCpu(uint32_t maxLeaf, uint32_t maxExt) {
  FakeCpu cpu;
  // "GenuineIntel" is spread over b, d, c.
  cpu.leaves[0] = {maxLeaf, word("Genu"), word("ntel"), word("ineI")};
  cpu.leaves[1] = {0x000a0671, 0, 0x7ffefbff, 0xbfebfbff};
  cpu.leaves[7] = {0, 0xf1bf07ab, 0x1bc05ffe, 0};
  cpu.leaves[0x80000000] = {maxExt, 0, 0, 0};
  cpu.leaves[0x80000001] = {0, 0, 0x00000121, 0x2c100800};
  char brand[48] = {};
  std::strcpy(brand, "Test(R) CPU @ 2.50GHz");
  for (uint32_t i = 0; i < 3; ++i) {
    std::array<uint32_t, 4> regs;
    std::memcpy(regs.data(), brand + 16 * i, 16);
    cpu.leaves[0x80000002 + i] = regs;
  }
  return cpu;
}

TEST(SystemInfo, ProcessorLinesFollowTheLeavesThatExist) {
  const std::string vendor = "cpu vendor: GenuineIntel\n";
  const std::string basic = " signature: 000a0671\n  features: bfebfbff 7ffefbff\n";
  const std::string extended = "  extended: f1bf07ab 1bc05ffe\n";
  const std::string amd = "  amd bits: 2c100800 00000121\n";
  const std::string brand = "     brand: Test(R) CPU @ 2.50GHz\n";
  struct Case {
    const char* name;
    uint32_t maxLeaf, maxExt;
    size_t room;
    std::string expected;
  };
  const Case cases[] = {
      {"everything", 0x1b, 0x80000008, 1024, vendor + basic + extended + amd + brand},
      {"largest basic leaf 6: no extended line", 6, 0x80000008, 1024, vendor + basic + amd + brand},
      {"largest basic leaf 7", 7, 0x80000008, 1024, vendor + basic + extended + amd + brand},
      {"leaf 0 only", 0, 0x80000000, 1024, vendor},
      {"no brand leaves", 0x1b, 0x80000003, 1024, vendor + basic + extended + amd},
      {"brand needs more than 61 bytes of room", 0x1b, 0x80000008,
       vendor.size() + basic.size() + extended.size() + amd.size() + 61, vendor + basic + extended + amd},
      {"62 bytes of room are enough", 0x1b, 0x80000008,
       vendor.size() + basic.size() + extended.size() + amd.size() + 62, vendor + basic + extended + amd + brand},
      {"cut at the end of the buffer", 0x1b, 0x80000008, 30, (vendor + basic).substr(0, 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCpu cpu = makeCpu(c.maxLeaf, c.maxExt);
    fakeCpu = &cpu;
    std::string buf(c.room, '\x7f');
    size_t len = formatProcessorInfo(buf.data(), buf.size(), fakeQuery);
    EXPECT_EQ(len, std::strlen(buf.c_str()));
    EXPECT_EQ(std::string(buf.c_str()), c.expected);
  }
  fakeCpu = nullptr;
}

std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string cpuinfoField(const char* key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      size_t colon = line.find(':');
      size_t start = line.find_first_not_of(' ', colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

TEST(SystemInfo, BannerAgreesWithTheKernel) {
  const char* banner = systemInfo();
  EXPECT_EQ(systemInfo(), banner);  // built once
  std::string text(banner);
  EXPECT_EQ(std::string(systemInfo()), text);
  std::string os = "os version: " + readFirstLine("/proc/sys/kernel/ostype") + " " +
                   readFirstLine("/proc/sys/kernel/osrelease") + "\n";
  EXPECT_EQ(text.substr(0, os.size()), os);

  std::string vendor = cpuinfoField("vendor_id");
  if (vendor.empty()) GTEST_SKIP() << "no x86 processor description";
  EXPECT_NE(text.find("cpu vendor: " + vendor + "\n"), std::string::npos) << text;

  unsigned signature = 0;
  size_t at = text.find(" signature: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(text.c_str() + at, " signature: %x", &signature), 1);
  unsigned family = (signature >> 8) & 0xf, model = (signature >> 4) & 0xf;
  if (family == 0xf) family += (signature >> 20) & 0xff;
  if (family == 6 || family >= 0xf) model |= ((signature >> 16) & 0xf) << 4;
  EXPECT_EQ(std::to_string(family), cpuinfoField("cpu family"));
  EXPECT_EQ(std::to_string(model), cpuinfoField("model\t"));
  EXPECT_EQ(std::to_string(signature & 0xf), cpuinfoField("stepping"));

  unsigned featD = 0, featC = 0;
  at = text.find("  features: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(text.c_str() + at, "  features: %x %x", &featD, &featC), 2);
  std::string flags = " " + cpuinfoField("flags") + " ";
  EXPECT_EQ((featD >> 26) & 1, flags.find(" sse2 ") != std::string::npos ? 1u : 0u);
  EXPECT_EQ((featC >> 19) & 1, flags.find(" sse4_1 ") != std::string::npos ? 1u : 0u);

  std::string model_name = cpuinfoField("model name");
  at = text.find("     brand: ");
  if (at != std::string::npos && !model_name.empty()) {
    std::string brand = text.substr(at + 12, text.find('\n', at) - at - 12);
    EXPECT_NE(brand.find(model_name.substr(0, 16)), std::string::npos) << brand << " / " << model_name;
  }
}

std::string registerDumpPattern() {
  std::string p = "Registers:\n";
  for (const char* r : {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12",
                        "r13", "r14", "r15", "rip", "rflags"}) {
    char line[64];
    std::snprintf(line, sizeof line, " %-6s [0-9a-f]{16}\n", r);
    p += line;
  }
  return p;
}

TEST(CrashReportDeathTest, FatalSignalsAreReportedAndStillKill) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string header = "Signal 11:\n code   1\n addr   0x10\n";
#if defined(__x86_64__)
  header += registerDumpPattern();
#endif
  EXPECT_EXIT(
      {
        installCrashHandlers();
        // Through a volatile, so the compiler cannot see the bad address.
        volatile uintptr_t addr = 16;
        *reinterpret_cast<volatile int*>(addr) = 1;
      },
      testing::KilledBySignal(SIGSEGV), header + "Backtrace:\n");

  // A signal sent rather than caused by a fault still ends the process after
  // the report.
  EXPECT_EXIT(
      {
        installCrashHandlers();
        std::raise(SIGFPE);
        std::fprintf(stderr, "survived\n");
        std::exit(0);
      },
      testing::KilledBySignal(SIGFPE), "Signal 8:\n code   -6\n");
  EXPECT_EXIT(
      {
        installCrashHandlers();
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "Signal 6:\n");
}

struct Local {};

TEST(CrashReportDeathTest, UncaughtExceptionsNameTheirTypeAndMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*thrower)();
    const char* expected;
  };
  const Case cases[] = {
      {"project error", [] { throw RuntimeError("Failed to open in.bam: No such file"); },
       "Uncaught exception \"RuntimeError\": Failed to open in.bam: No such file\n"},
      {"bad option", [] { throw InvalidArgument("bad value"); }, "Uncaught exception \"InvalidArgument\": bad value\n"},
      {"standard exception", [] { throw std::out_of_range("index 9"); },
       "Uncaught exception \"std::out_of_range\": index 9\n"},
      {"system error", [] { throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)); },
       "Uncaught exception \"std::system_error\": No such file or directory\n"},
      {"not an exception class", [] { throw 42; }, "Uncaught exception \"int\": \n"},
      {"local type", [] { throw Local(); }, "Uncaught exception \"\\(anonymous namespace\\)::Local\": \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          installCrashHandlers();
          try {
            c.thrower();
          } catch (...) {
            std::terminate();
          }
        },
        c.expected);
  }
  // Without an exception in flight terminate only aborts: the abort report
  // is the first thing printed.
  EXPECT_EXIT(
      {
        installCrashHandlers();
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT), "^Signal 6:\n");
}

}  // namespace
