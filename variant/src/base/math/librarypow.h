// The C library's pow and powf, looked up in the running process rather than
// called directly, so that every 10^x of the log10 tables (computed at build
// time by make_tables.cpp) and of the sums in logspace.cpp comes from the
// same library routine: never a compile-time fold or an inlined substitute.
#pragma once

#include <dlfcn.h>

#include <cmath>

using PowFunction = double (*)(double, double);
using PowFunctionF = float (*)(float, float);

inline PowFunction libraryPow() {
  static const PowFunction fn = [] {
    void* symbol = dlsym(RTLD_DEFAULT, "pow");
    return symbol != nullptr ? reinterpret_cast<PowFunction>(symbol) : static_cast<PowFunction>(&::pow);
  }();
  return fn;
}

inline PowFunctionF libraryPowF() {
  static const PowFunctionF fn = [] {
    void* symbol = dlsym(RTLD_DEFAULT, "powf");
    return symbol != nullptr ? reinterpret_cast<PowFunctionF>(symbol) : static_cast<PowFunctionF>(&::powf);
  }();
  return fn;
}
