// The start-up banner and the crash and terminate reports.
#pragma once

#include <cstddef>
#include <cstdint>

// "os version: ...", "cpu vendor: ..." and the processor identification
// lines of the log header; built once, then returned unchanged.
const char* systemInfo();

// Fatal-signal reports (signal, code, address, registers, backtrace) and the
// "Uncaught exception" terminate handler.  Called first thing in main.
// `cleanup`, when given, runs after the report and before the process
// dies; it must be async-signal-safe.
void installCrashHandlers(void (*cleanup)() = nullptr);

// Runs the processor identification instruction: regs gets a, b, c, d.
using CpuidQuery = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
// The CpuidQuery of the running processor (all zero off x86).
void hostCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// The processor lines of the banner ("cpu vendor: " onwards) as reported by
// `query`, written into buf (at most size bytes with the final zero).
// Returns the length written.
size_t formatProcessorInfo(char* buf, size_t size, CpuidQuery query);
