// Small owners for the C resources the system handles, so that every exit
// path of a routine gives them back. Where the result of closing matters
// (a file that was written), call release() and close explicitly.
#pragma once

#include <dirent.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// Declared here as in vlibc.h, so that programs outside the libraries (the
// appliance's launcher) can use the other owners without the core's header.
struct VLIBCList;
void VLIBCListFree(VLIBCList *list);
// json-c's reference drop, declared as json-c declares it, so that only the
// users of the JSON owner need json-c itself.
struct json_object;
extern "C" int json_object_put(struct json_object *obj);

namespace vexa {

template <typename T, typename Traits>
class Owner {
 public:
  Owner() = default;
  explicit Owner(T value) : value_(value) {}
  Owner(const Owner &) = delete;
  Owner &operator=(const Owner &) = delete;
  Owner(Owner &&other) noexcept : value_(other.release()) {}
  Owner &operator=(Owner &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Owner() { reset(); }

  T get() const { return value_; }
  // For C routines that may replace what they are given (a string list
  // that grows into a new block): the owner keeps whatever they leave.
  T *address() { return &value_; }
  explicit operator bool() const { return value_ != Traits::invalid(); }
  T release() { return std::exchange(value_, Traits::invalid()); }
  // Giving a resource back on an error path must not overwrite the errno
  // that the caller is about to log or return.
  void reset(T value = Traits::invalid()) {
    T old = std::exchange(value_, value);
    if (old != Traits::invalid()) {
      const int savedErrno = errno;
      Traits::close(old);
      errno = savedErrno;
    }
  }

 private:
  T value_ = Traits::invalid();
};

struct FdTraits {
  static constexpr int invalid() { return -1; }
  static void close(int fd) { ::close(fd); }
};
struct FileTraits {
  static constexpr FILE *invalid() { return nullptr; }
  static void close(FILE *fp) { ::fclose(fp); }
};
struct DirTraits {
  static constexpr DIR *invalid() { return nullptr; }
  static void close(DIR *dir) { ::closedir(dir); }
};
struct MountTableTraits {
  static constexpr FILE *invalid() { return nullptr; }
  static void close(FILE *table) { ::endmntent(table); }
};
struct ListTraits {
  static constexpr VLIBCList *invalid() { return nullptr; }
  static void close(VLIBCList *list) { VLIBCListFree(list); }
};
struct JsonTraits {
  static constexpr json_object *invalid() { return nullptr; }
  static void close(json_object *object) { ::json_object_put(object); }
};
template <typename T>
struct HeapTraits {
  static constexpr T *invalid() { return nullptr; }
  static void close(T *block) { ::free(block); }
};

using UniqueFd = Owner<int, FdTraits>;
using UniqueFile = Owner<FILE *, FileTraits>;
using UniqueDir = Owner<DIR *, DirTraits>;
// A mount table opened with setmntent.
using UniqueMountTable = Owner<FILE *, MountTableTraits>;
// A string list of VLIBCListAlloc; pass address() where a list may grow.
using UniqueList = Owner<VLIBCList *, ListTraits>;
// One reference to a json-c value, dropped with json_object_put.
using UniqueJson = Owner<json_object *, JsonTraits>;
// A block from malloc/calloc/realloc, given back with free.
template <typename T>
using UniqueHeap = Owner<T *, HeapTraits<T>>;

}  // namespace vexa
