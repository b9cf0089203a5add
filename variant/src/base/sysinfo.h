// The start-up banner and the crash and terminate reports.
#pragma once

// "os version: ...", "cpu vendor: ..." and the processor identification
// lines of the log header; built once, then returned unchanged.
const char* systemInfo();

// Fatal-signal reports (signal, code, address, registers, backtrace) and the
// "Uncaught exception" terminate handler.  Called first thing in main.
void installCrashHandlers();
