// Libraries opened when first needed instead of linked.  A linked library is
// loaded and bound at every start, with everything it links in turn, while
// the program's optional parts (LAPACK for a few decompositions, HDF5 for
// panel files, LightGBM for models) serve few runs.
//
//   static const DynamicLibrary lib = DynamicLibrary::open({"/usr/lib/libx.so.1", "libx.so.1"}, "x_init");
//   if (!lib.handle) fail(lib.failure);
//   auto init = lib.function<int (*)(void)>("x_init");
//
// The library stays loaded to the end of the process.  Callers keep one
// instance in a function-local static, which makes the opening thread-safe.
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>

struct DynamicLibrary {
  void* handle = nullptr;
  // Why none of the names could be opened: the loader's message for the
  // first name, or the missing symbol.
  std::string failure;

  // The first of `names` the loader opens (RTLD_NOW, RTLD_LOCAL) that also
  // has `requiredSymbol` when one is given.
  static DynamicLibrary open(std::initializer_list<const char*> names, const char* requiredSymbol = nullptr);

  // The symbol's address as type F, or null.
  template <typename F>
  F function(const char* name) const {
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
};
