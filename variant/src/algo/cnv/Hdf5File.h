// The few HDF5 operations the panel-of-normals file needs, through the
// library's C interface, opened when a panel is first read or written.
// Linked, the library and the thirty it brings along (curl, TLS, Kerberos,
// LDAP ...) were loaded and bound at every start, 7 ms of CPU, while only
// copy-number runs with a panel ever touch an HDF5 file.
//
//   Hdf5File f = Hdf5File::create(path);
//   f.createGroup("/version");
//   f.writeDoubles("/version/values", {1}, &six);
//   f.close();
//
// A failed library call throws Hdf5Error naming the call ("H5Dread failed");
// a library that cannot be loaded throws RuntimeError naming it.  The
// library's own error printing is switched off when it is loaded.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class Hdf5Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Hdf5File {
 public:
  enum class Kind { Float, String, Other };

  // Whether the file has an HDF5 signature.
  static bool isHdf5(const std::string& path);
  // A new file, replacing one of that name.
  static Hdf5File create(const std::string& path);
  static Hdf5File openReadOnly(const std::string& path);

  Hdf5File(Hdf5File&& other) noexcept : id_(other.id_) { other.id_ = -1; }
  Hdf5File& operator=(Hdf5File&&) = delete;
  ~Hdf5File();

  // Whether the object exists; false also when a group on its path is missing.
  bool exists(const char* path) const;
  void createGroup(const char* path);
  // A dataset of the given dimensions, row-major values.
  void writeDoubles(const char* path, const std::vector<uint64_t>& dims, const double* values);
  // A one-dimensional dataset of variable-length strings.
  void writeStrings(const char* path, const std::vector<const char*>& values);

  // A dataset's dimensions (one per rank) and the kind of its elements.
  std::vector<uint64_t> shape(const char* path, Kind& kind) const;
  // All of a dataset's elements as doubles, into room for them.
  void readDoubles(const char* path, double* out) const;
  std::vector<std::string> readStrings(const char* path) const;

  // Closes the file, reporting a failed final write.
  void close();

 private:
  explicit Hdf5File(int64_t id) : id_(id) {}

  int64_t id_ = -1;
};
