#pragma once
// How a process is started: its environment and the descriptors it inherits.
//
// Environment: a name → value map, by default a copy of the calling process's environment at
// the time the context is made; change it freely before starting a process.
//
// Inherited handles are file descriptors of the starting process. Each one named here reaches
// the child under the same number, whether or not it is close-on-exec in the parent.
// - With explicit inheritance (`explicitlyInheritHandles(true)`) the child gets exactly the
//   named descriptors besides its standard input, output and error (0, 1, 2); every other
//   descriptor is closed in the child, including ones that are not close-on-exec.
// - Without it (the default) the child also gets every descriptor that is not close-on-exec,
//   as exec does.
//
// Thread safety: a plain value. Distinct objects: safe. Shared objects: safe for readers only.

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace foundation::core::process {

class context {
 public:
  using environment_type = std::map<std::string, std::string>;

  /// A copy of the current environment; no named descriptors; explicit inheritance off.
  context();

  environment_type& environment() noexcept { return environment_; }
  const environment_type& environment() const noexcept { return environment_; }

  /// The descriptors named for inheritance (a set: naming one twice keeps one).
  std::set<int>& inheritedHandles() noexcept { return inheritedHandles_; }
  const std::set<int>& inheritedHandles() const noexcept { return inheritedHandles_; }
  void addInheritedHandle(int fd) { inheritedHandles_.insert(fd); }
  /// A native handle: the descriptor stored in the pointer's value. A value that is no
  /// descriptor (negative, or beyond the range of int) is named as -1, which makes the start fail.
  void addInheritedHandle(void* handle) {
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    addInheritedHandle(value < 0 || value > std::numeric_limits<int>::max() ? -1 : static_cast<int>(value));
  }

  void explicitlyInheritHandles(bool on) noexcept { explicitInheritance_ = on; }
  bool explicitlyInheritHandles() const noexcept { return explicitInheritance_; }

 private:
  environment_type environment_;
  std::set<int> inheritedHandles_;
  bool explicitInheritance_ = false;
};

}  // namespace foundation::core::process
