/*
 * Tests the processor and system banner and the crash reports. FakeCpu holds identification leaves
 * that fakeQuery hands to formatProcessorInfo. fakeQuery takes no context argument, so the table
 * reaches it through the global fakeCpu, which must be set before each call. The real banner is
 * checked only by its shape with a regex. Death tests install the crash handlers in a child and
 * match what it prints to stderr for fatal signals and uncaught exceptions.
 */
#include "base/sysinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/error.h"

namespace {

// A processor made of a table of identification leaves.
struct FakeCpu {
  // Keyed by leaf number; the four registers come back in the order a, b, c, d.
  std::map<uint32_t, std::array<uint32_t, 4>> leaves;  // a, b, c, d
};
FakeCpu* fakeCpu = nullptr;

// The subleaf is ignored, and a leaf missing from the table reads as four zeros.
void fakeQuery(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  auto it = fakeCpu->leaves.find(leaf);
  for (int i = 0; i < 4; ++i) regs[i] = it == fakeCpu->leaves.end() ? 0 : it->second[i];
}

// Copies four characters into a register in memory order.
uint32_t word(const char* four) {
  uint32_t w;
  std::memcpy(&w, four, 4);
  return w;
}

FakeCpu makeCpu(uint32_t maxLeaf, uint32_t maxExt) {
  FakeCpu cpu;
  // "GenuineIntel" is spread over b, d, c.
  cpu.leaves[0] = {maxLeaf, word("Genu"), word("ntel"), word("ineI")};
  // The expected lines show the order the formatter reads: features print leaf 1 as d then c,
  // extended prints leaf 7 as b then c, and the AMD bits print leaf 0x80000001 as d then c.
  cpu.leaves[1] = {0x000a0671, 0, 0x7ffefbff, 0xbfebfbff};
  cpu.leaves[7] = {0, 0xf1bf07ab, 0x1bc05ffe, 0};
  cpu.leaves[0x80000000] = {maxExt, 0, 0, 0};
  cpu.leaves[0x80000001] = {0, 0, 0x00000121, 0x2c100800};
  // 48 zero-filled bytes split into three 16-byte leaves, so the name ends in a zero byte.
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
  // Each line appears only when the largest leaf reaches it: leaf 7 for extended, 0x80000004 for
  // the brand. 62 equals the 12-character label plus 48 brand bytes, a newline and a terminator. A
  // room of 30 keeps 29 characters plus the terminator.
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
    // The buffer is prefilled with 0x7f, so a missing terminator would show up as extra
    // characters.
    std::string buf(c.room, '\x7f');
    size_t len = formatProcessorInfo(buf.data(), buf.size(), fakeQuery);
    EXPECT_EQ(len, std::strlen(buf.c_str()));
    EXPECT_EQ(std::string(buf.c_str()), c.expected);
  }
  // Clears the pointer to the local cpu, which goes out of scope.
  fakeCpu = nullptr;
}

// The banner of the machine the test runs on: only its shape is fixed, since
// the kernel release, the processor and what a hypervisor reports of it vary
// from one machine to the next.
TEST(SystemInfo, BannerHasTheKernelAndProcessorLines) {
  const char* banner = systemInfo();
  // The banner is one string: the same pointer and the same text on each call.
  EXPECT_EQ(systemInfo(), banner);  // built once
  const std::string text(banner);
  EXPECT_EQ(std::string(systemInfo()), text);

  const std::string hex8 = "[0-9a-f]{8}", nonBlank = "[^\\n]*[^ \\n][^\\n]*";
  std::string pattern = "os version: Linux [^ \\n]+\\n";
#if defined(__x86_64__)
  // Every x86-64 processor has leaf 1, the extended leaf 0x80000001 and the
  // brand leaves; leaf 7 is newer.
  pattern += "cpu vendor: " + nonBlank + "\\n" +
             " signature: " + hex8 + "\\n" +
             "  features: " + hex8 + " " + hex8 + "\\n" +
             "(  extended: " + hex8 + " " + hex8 + "\\n)?" +
             "  amd bits: " + hex8 + " " + hex8 + "\\n" +
             "     brand: " + nonBlank + "\\n";
#else
  // Elsewhere only the vendor label is fixed.
  pattern += "cpu vendor: [\\s\\S]*";
#endif
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
}

// Each register name is left-aligned in six columns, followed by 16 hex digits.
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
  // threadsafe runs the death statement in a freshly started copy of the test binary rather than a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The write to address 16 must report its fault address as 0x10.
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
  // The survived line and exit(0) above would fail that check, since the child must die by SIGFPE;
  // abort must be reported as signal 6 and still kill the process.
  EXPECT_EXIT(
      {
        installCrashHandlers();
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "Signal 6:\n");
}

// A type inside the anonymous namespace, to check how its demangled name prints.
struct Local {};

TEST(CrashReportDeathTest, UncaughtExceptionsNameTheirTypeAndMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*thrower)();
    const char* expected;
  };
  // Expected texts are regexes, so the parentheses of the local type name are escaped.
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
            // Calling terminate inside the handler keeps the exception in flight, so the report
            // can name its type and message; a thrower that is not an exception class reports an
            // empty message.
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
