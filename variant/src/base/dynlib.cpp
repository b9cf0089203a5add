/*
 * Tries each name in order and returns the first library that opens and has the required symbol.
 * Otherwise it returns a null handle with failure holding the first error met.
 */
#include "base/dynlib.h"

DynamicLibrary DynamicLibrary::open(std::initializer_list<const char*> names, const char* requiredSymbol) {
  DynamicLibrary lib;
  for (const char* name : names) {
    if (!name || !*name) continue;
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      if (lib.failure.empty()) {
        const char* why = dlerror();
        lib.failure = why ? why : std::string(name) + " cannot be loaded";
      }
      continue;
    }
    if (requiredSymbol && !dlsym(handle, requiredSymbol)) {
      if (lib.failure.empty()) lib.failure = std::string(name) + " has no " + requiredSymbol;
      // A library without the symbol is closed, so only the returned one stays loaded.
      dlclose(handle);
      continue;
    }
    lib.handle = handle;
    // Errors from earlier names are dropped once one succeeds.
    lib.failure.clear();
    return lib;
  }
  if (lib.failure.empty()) lib.failure = "no library named";
  return lib;
}
