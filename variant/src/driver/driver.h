// The driver program: command line, run life cycle and exit statuses.
#pragma once

#include "base/version.h"

// The whole program; main() only calls it.  Returns 0 after a complete run,
// or the largest Algo::exitStatus of its algorithms; refusals and failures
// end the process with status 1 or 255.
int driverMain(int argc, char** argv);
