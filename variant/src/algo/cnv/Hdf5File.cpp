/*
 * Binds the HDF5 C library at run time and wraps the few file, group and dataset calls the panel
 * file needs. The first call to api() loads the library once per process, binds every entry point
 * into an Api table and starts the library. It then switches off the library's error printing in
 * each new calling thread. Every wrapper takes its pointers from that table and turns a negative
 * status or identifier into an Hdf5Error naming the call. It holds each opened identifier in an
 * Id, so the identifier is closed on every way out, thrown or not.
 */
#include "algo/cnv/Hdf5File.h"

// Declarations and types only: every call goes through the pointers bound
// below, so the library is not linked.  The header's macros for the access
// flags and predefined types call into the library and are not used.
#include <hdf5.h>

#include "base/dynlib.h"
#include "base/error.h"

namespace {

// Access flags of H5Fopen and H5Fcreate (H5Fpublic.h).
constexpr unsigned kReadOnly = 0x0000u;
// Creating with this flag replaces an existing file of the same name instead of failing.
constexpr unsigned kTruncate = 0x0002u;

// One pointer per library call used below, plus the two predefined type identifiers; only load()
// fills it.
struct Api {
  decltype(&H5open) open;
  decltype(&H5Eset_auto2) setErrorPrinting;
  // Spelled out, to build against headers with either name: newer
  // versions keep H5Fis_hdf5 and H5Dvlen_reclaim only as deprecated calls.
  htri_t (*isAccessible)(const char* name, hid_t accessList) = nullptr;  // newer
  htri_t (*isHdf5)(const char* name) = nullptr;                          // older
  decltype(&H5Fcreate) createFile;
  decltype(&H5Fopen) openFile;
  decltype(&H5Fclose) closeFile;
  decltype(&H5Lexists) linkExists;
  decltype(&H5Gcreate2) createGroup;
  decltype(&H5Gclose) closeGroup;
  decltype(&H5Screate_simple) createSpace;
  decltype(&H5Sget_simple_extent_ndims) spaceRank;
  decltype(&H5Sget_simple_extent_dims) spaceDims;
  decltype(&H5Sclose) closeSpace;
  decltype(&H5Dcreate2) createSet;
  decltype(&H5Dopen2) openSet;
  decltype(&H5Dget_space) setSpace;
  decltype(&H5Dget_type) setType;
  decltype(&H5Dread) read;
  decltype(&H5Dwrite) write;
  // Spelled out because it is bound to whichever of H5Treclaim and H5Dvlen_reclaim the library
  // has; both take these four arguments.
  herr_t (*reclaim)(hid_t type, hid_t space, hid_t transferList, void* buffer);
  decltype(&H5Dclose) closeSet;
  decltype(&H5Tcopy) copyType;
  decltype(&H5Tset_size) setTypeSize;
  decltype(&H5Tget_class) typeClass;
  decltype(&H5Tclose) closeType;
  // These stay -1 until load() copies the library's values, which exist only after H5open has run.
  hid_t nativeDouble = -1;  // H5T_NATIVE_DOUBLE
  hid_t cString = -1;       // H5T_C_S1
};

// Binds one symbol and keeps only the first missing name, so the error message names the earliest
// gap. The return value lets a caller try an alternative name.
template <typename F>
bool bind(const DynamicLibrary& library, const char* name, F& target, std::string& missing) {
  target = library.function<F>(name);
  if (!target && missing.empty()) missing = name;
  return target != nullptr;
}

Api load() {
  Api a;
  const DynamicLibrary library = DynamicLibrary::open({VQ_HDF5_LIBRARY, VQ_HDF5_SONAME});
  if (!library.handle)
    throw RuntimeError(ERROR_MESSAGE("Failed to load HDF5 from %s: %s\n", VQ_HDF5_LIBRARY, library.failure.c_str()));
  std::string missing;
  bind(library, "H5open", a.open, missing);
  bind(library, "H5Eset_auto2", a.setErrorPrinting, missing);
  // Failures of the preferred names are recorded here, so only a missing fallback counts as
  // missing.
  std::string unused;
  // H5Fis_hdf5 is looked up only when H5Fis_accessible is absent; isHdf5() uses whichever pointer
  // is set.
  if (!bind(library, "H5Fis_accessible", a.isAccessible, unused)) bind(library, "H5Fis_hdf5", a.isHdf5, missing);
  bind(library, "H5Fcreate", a.createFile, missing);
  bind(library, "H5Fopen", a.openFile, missing);
  bind(library, "H5Fclose", a.closeFile, missing);
  bind(library, "H5Lexists", a.linkExists, missing);
  bind(library, "H5Gcreate2", a.createGroup, missing);
  bind(library, "H5Gclose", a.closeGroup, missing);
  bind(library, "H5Screate_simple", a.createSpace, missing);
  bind(library, "H5Sget_simple_extent_ndims", a.spaceRank, missing);
  bind(library, "H5Sget_simple_extent_dims", a.spaceDims, missing);
  bind(library, "H5Sclose", a.closeSpace, missing);
  bind(library, "H5Dcreate2", a.createSet, missing);
  bind(library, "H5Dopen2", a.openSet, missing);
  bind(library, "H5Dget_space", a.setSpace, missing);
  bind(library, "H5Dget_type", a.setType, missing);
  bind(library, "H5Dread", a.read, missing);
  bind(library, "H5Dwrite", a.write, missing);
  if (!bind(library, "H5Treclaim", a.reclaim, unused)) bind(library, "H5Dvlen_reclaim", a.reclaim, missing);
  bind(library, "H5Dclose", a.closeSet, missing);
  bind(library, "H5Tcopy", a.copyType, missing);
  bind(library, "H5Tset_size", a.setTypeSize, missing);
  bind(library, "H5Tget_class", a.typeClass, missing);
  bind(library, "H5Tclose", a.closeType, missing);
  // The predefined types are exported as global identifiers and looked up as data symbols; they
  // are dereferenced only after H5open succeeds.
  const auto* nativeDouble = library.function<const hid_t*>("H5T_NATIVE_DOUBLE_g");
  const auto* cString = library.function<const hid_t*>("H5T_C_S1_g");
  std::string failure;
  // A missing function is reported before missing type globals, and H5open is called only when
  // everything is bound.
  if (!missing.empty() || !nativeDouble || !cString)
    failure = "the library has no " + (missing.empty() ? std::string("predefined types") : missing);
  // The predefined type identifiers are filled in when the library starts.
  else if (a.open() < 0)
    failure = "H5open failed";
  if (!failure.empty())
    throw RuntimeError(ERROR_MESSAGE("Failed to load HDF5 from %s: %s\n", VQ_HDF5_LIBRARY, failure.c_str()));
  a.nativeDouble = *nativeDouble;
  a.cString = *cString;
  return a;
}

// Loaded once for the process; the library stays loaded to its end.  The
// library's error printing is switched off in each thread that uses it (it
// is a per-thread setting in thread-safe builds).
const Api& api() {
  // A function-local static is initialised once even with concurrent callers; if load() throws,
  // the next call tries again.
  static const Api a = load();
  // One flag per thread, so each thread silences the library the first time it comes through here.
  thread_local bool quiet = false;
  if (!quiet) {
    a.setErrorPrinting(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
  return a;
}

// The library reports failure with a negative identifier or status.
hid_t checkedId(hid_t id, const char* call) {
  if (id < 0) throw Hdf5Error(std::string(call) + " failed");
  return id;
}

void checkedCall(herr_t status, const char* call) {
  if (status < 0) throw Hdf5Error(std::string(call) + " failed");
}

// An identifier closed with its own kind's call when it goes out of scope.
class Id {
 public:
  // The closer is the library call that matches the identifier's kind; the destructor ignores its
  // status.
  Id(hid_t id, herr_t (*closer)(hid_t)) : id_(id), close_(closer) {}
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  ~Id() {
    if (id_ >= 0) close_(id_);
  }
  // Converts implicitly, so an Id can be passed wherever the library expects an identifier.
  operator hid_t() const { return id_; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// A variable-length string type of C strings.
hid_t stringType(const Api& a) {
  // The copy is closed here on failure because the caller has not yet wrapped it in an Id.
  const hid_t type = checkedId(a.copyType(a.cString), "H5Tcopy");
  if (a.setTypeSize(type, H5T_VARIABLE) < 0) {
    a.closeType(type);
    throw Hdf5Error("H5Tset_size failed");
  }
  return type;
}

// Writes the whole buffer into a new dataset at `path` with default property lists. The dataspace
// and dataset are closed in reverse order on return or when a call throws. Creating a dataset that
// already exists fails with Hdf5Error.
void writeSet(const Api& a, hid_t file, const char* path, const std::vector<hsize_t>& dims, hid_t type,
              const void* data) {
  Id space(checkedId(a.createSpace(int(dims.size()), dims.data(), nullptr), "H5Screate_simple"), a.closeSpace);
  Id set(checkedId(a.createSet(file, path, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Dcreate2"),
         a.closeSet);
  checkedCall(a.write(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dwrite");
}

}  // namespace

bool Hdf5File::isHdf5(const std::string& path) {
  const Api& a = api();
  // The newer check is preferred; either way a failure is reported under the H5Fis_hdf5 name, and
  // zero means readable but not HDF5.
  const htri_t is = a.isAccessible ? a.isAccessible(path.c_str(), H5P_DEFAULT) : a.isHdf5(path.c_str());
  if (is < 0) throw Hdf5Error("H5Fis_hdf5 failed");
  return is > 0;
}

Hdf5File Hdf5File::create(const std::string& path) {
  const Api& a = api();
  return Hdf5File(checkedId(a.createFile(path.c_str(), kTruncate, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate"));
}

Hdf5File Hdf5File::openReadOnly(const std::string& path) {
  const Api& a = api();
  return Hdf5File(checkedId(a.openFile(path.c_str(), kReadOnly, H5P_DEFAULT), "H5Fopen"));
}

Hdf5File::~Hdf5File() {
  // The close status is ignored here; close() is the way to see it.
  if (id_ >= 0) api().closeFile(id_);
}

// Both zero and a negative error result give false.
bool Hdf5File::exists(const char* path) const { return api().linkExists(id_, path, H5P_DEFAULT) > 0; }

void Hdf5File::createGroup(const char* path) {
  const Api& a = api();
  // The group identifier is only needed to create the group; the Id closes it at the end of the
  // call.
  Id group(checkedId(a.createGroup(id_, path, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2"), a.closeGroup);
}

void Hdf5File::writeDoubles(const char* path, const std::vector<uint64_t>& dims, const double* values) {
  const Api& a = api();
  // The dimensions are copied into the library's hsize_t; `values` must hold their product in
  // row-major order.
  writeSet(a, id_, path, std::vector<hsize_t>(dims.begin(), dims.end()), a.nativeDouble, values);
}

void Hdf5File::writeStrings(const char* path, const std::vector<const char*>& values) {
  const Api& a = api();
  Id type(stringType(a), a.closeType);
  // The memory type is the variable-length string type, so the buffer passed is the array of char
  // pointers itself.
  writeSet(a, id_, path, {hsize_t(values.size())}, type, values.data());
}

std::vector<uint64_t> Hdf5File::shape(const char* path, Kind& kind) const {
  const Api& a = api();
  Id set(checkedId(a.openSet(id_, path, H5P_DEFAULT), "H5Dopen2"), a.closeSet);
  Id space(checkedId(a.setSpace(set), "H5Dget_space"), a.closeSpace);
  // Rank 0 (a scalar dataset) gives an empty shape without asking for dimensions.
  const int rank = a.spaceRank(space);
  if (rank < 0) throw Hdf5Error("H5Sget_simple_extent_ndims failed");
  std::vector<hsize_t> dims(size_t(rank), 0);
  if (rank > 0 && a.spaceDims(space, dims.data(), nullptr) < 0) throw Hdf5Error("H5Sget_simple_extent_dims failed");
  Id type(checkedId(a.setType(set), "H5Dget_type"), a.closeType);
  const H5T_class_t c = a.typeClass(type);
  if (c == H5T_NO_CLASS) throw Hdf5Error("H5Tget_class failed");
  // Any class other than float and string, integers included, is reported as Other.
  kind = c == H5T_FLOAT ? Kind::Float : c == H5T_STRING ? Kind::String : Kind::Other;
  return std::vector<uint64_t>(dims.begin(), dims.end());
}

void Hdf5File::readDoubles(const char* path, double* out) const {
  const Api& a = api();
  Id set(checkedId(a.openSet(id_, path, H5P_DEFAULT), "H5Dopen2"), a.closeSet);
  // The library converts the stored elements to native doubles; `out` must have room for every
  // element of the dataset.
  checkedCall(a.read(set, a.nativeDouble, H5S_ALL, H5S_ALL, H5P_DEFAULT, out), "H5Dread");
}

std::vector<std::string> Hdf5File::readStrings(const char* path) const {
  const Api& a = api();
  Id set(checkedId(a.openSet(id_, path, H5P_DEFAULT), "H5Dopen2"), a.closeSet);
  Id space(checkedId(a.setSpace(set), "H5Dget_space"), a.closeSpace);
  hsize_t count = 0;
  // Only one-dimensional datasets are read; a wrong rank is reported under the dimensions call
  // too.
  if (a.spaceRank(space) != 1 || a.spaceDims(space, &count, nullptr) < 0)
    throw Hdf5Error("H5Sget_simple_extent_dims failed");
  std::vector<std::string> out;
  // An empty dataset returns before a string type is made or anything needs reclaiming.
  if (count == 0) return out;
  Id type(stringType(a), a.closeType);
  std::vector<char*> raw(count, nullptr);
  // The library allocates each string and stores its pointer in `raw`.
  checkedCall(a.read(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()), "H5Dread");
  // The library allocated each string; it frees them however this ends.
  struct Reclaim {
    const Api& a;
    hid_t type, space;
    std::vector<char*>& raw;
    ~Reclaim() { a.reclaim(type, space, H5P_DEFAULT, raw.data()); }
  } reclaim{a, type, space, raw};
  out.reserve(count);
  // A null pointer becomes an empty string.
  for (const char* s : raw) out.emplace_back(s ? s : "");
  return out;
}

void Hdf5File::close() {
  if (id_ < 0) return;
  // The identifier is cleared before closing, so the destructor does not close it again even when
  // this close fails and throws.
  const hid_t id = id_;
  id_ = -1;
  checkedCall(api().closeFile(id), "H5Fclose");
}
