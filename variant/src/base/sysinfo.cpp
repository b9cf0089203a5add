#include "base/sysinfo.h"

#include <cpuid.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <typeinfo>

namespace {

// Appends printf output to buf at *pos, never beyond size; *pos stops at the
// end of what fitted.
void appendf(char* buf, size_t size, size_t* pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void appendf(char* buf, size_t size, size_t* pos, const char* fmt, ...) {
  if (*pos + 1 >= size) return;
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf + *pos, size - *pos, fmt, args);
  va_end(args);
  if (n < 0) return;
  *pos += static_cast<size_t>(n) < size - *pos ? static_cast<size_t>(n) : size - *pos - 1;
}

}  // namespace

void hostCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#endif
}

namespace {

void writeAll(const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(STDERR_FILENO, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// Report lines are formatted on the stack and written straight to the
// descriptor: the heap or stdio may be what broke.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
  char line[128];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (n < 0) return;
  writeAll(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

std::atomic<void (*)()> g_crashCleanup{nullptr};

void onFatalSignal(int sig, siginfo_t* info, void* context) {
  if (info) {
    report("Signal %d:\n", sig);
    report(" code   %d\n", info->si_code);
    report(" addr   %p\n", info->si_addr);
  }
#if defined(__x86_64__)
  if (context) {
    const mcontext_t& mc = static_cast<ucontext_t*>(context)->uc_mcontext;
    static const struct {
      const char* name;
      int reg;
    } regs[] = {{"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rbx", REG_RBX},
                {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI},
                {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
                {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
                {"rip", REG_RIP}, {"rflags", REG_EFL}};
    report("Registers:\n");
    for (const auto& r : regs) report(" %-6s %016lx\n", r.name, static_cast<unsigned long>(mc.gregs[r.reg]));
  }
#endif
  void* frames[256];
  int depth = backtrace(frames, 256);
  if (depth > 0) {
    report("Backtrace:\n");
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  }
  // After the report: a clean-up that faults too (SA_RESETHAND made this
  // signal's action the default) still leaves the report behind.
  if (void (*cleanup)() = g_crashCleanup.load()) cleanup();
  signal(sig, SIG_DFL);
  // A fault re-raises itself when the instruction runs again, but a signal
  // sent with kill() or raise() would not: raise it once more so that it
  // always ends the process (it is delivered when this handler returns).
  raise(sig);
}

void onTerminate() {
  std::exception_ptr current = std::current_exception();
  if (!current) std::abort();
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string message;
  try {
    std::rethrow_exception(current);
  } catch (const std::system_error& e) {
    message = e.what();
    if (message.empty()) message = e.code().message();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  const char* name = type ? type->name() : "unknown";
  int status = 0;
  char* demangled = type ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
  std::fprintf(stderr, "Uncaught exception \"%s\": %s\n", demangled && status == 0 ? demangled : name,
               message.c_str());
  std::fflush(stderr);
  std::free(demangled);
  std::abort();
}

}  // namespace

size_t formatProcessorInfo(char* buf, size_t size, CpuidQuery query) {
  size_t pos = 0;
  if (size == 0) return 0;
  buf[0] = '\0';
  uint32_t r[4];
  query(0, 0, r);
  uint32_t maxLeaf = r[0];
  char vendor[13];
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  vendor[12] = '\0';
  appendf(buf, size, &pos, "cpu vendor: %.12s\n", vendor);
  if (maxLeaf >= 1) {
    query(1, 0, r);
    appendf(buf, size, &pos, " signature: %08x\n", r[0]);
    appendf(buf, size, &pos, "  features: %08x %08x\n", r[3], r[2]);
  }
  if (maxLeaf > 6) {
    query(7, 0, r);
    appendf(buf, size, &pos, "  extended: %08x %08x\n", r[1], r[2]);
  }
  query(0x80000000u, 0, r);
  uint32_t maxExt = r[0];
  if (maxExt > 0x80000000u) {
    query(0x80000001u, 0, r);
    appendf(buf, size, &pos, "  amd bits: %08x %08x\n", r[3], r[2]);
  }
  if (maxExt >= 0x80000004u && size - pos > 61) {
    char brand[49];
    for (uint32_t i = 0; i < 3; ++i) {
      query(0x80000002u + i, 0, r);
      std::memcpy(brand + 16 * i, r, 16);
    }
    brand[48] = '\0';
    appendf(buf, size, &pos, "     brand: %s\n", brand);
  }
  return pos;
}

const char* systemInfo() {
  static char banner[1024];
  static std::once_flag once;
  std::call_once(once, [] {
    size_t pos = 0;
    utsname name;
    if (uname(&name) == 0) appendf(banner, sizeof banner, &pos, "os version: %s %s\n", name.sysname, name.release);
    formatProcessorInfo(banner + pos, sizeof banner - pos, hostCpuid);
  });
  return banner;
}

void installCrashHandlers(void (*cleanup)()) {
  g_crashCleanup.store(cleanup);
  // The first backtrace() loads the unwinder, which must not happen inside a
  // signal handler.
  void* frame[1];
  backtrace(frame, 0);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = onFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  for (int sig : {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV}) sigaction(sig, &action, nullptr);
  std::set_terminate(onTerminate);
}
