#pragma once
// The command line of a process to start: the program and its arguments (the program itself is
// not repeated among the arguments; it becomes argv[0]). A program name without a '/' is looked
// up in the PATH of the starting process.
//
// Thread safety: a plain value. Distinct objects: safe. Shared objects: safe for readers only.

#include <string>
#include <utility>
#include <vector>

namespace foundation::core::process {

class command {
 public:
  command() = default;
  explicit command(std::string program, std::vector<std::string> arguments = {})
      : program_(std::move(program)), arguments_(std::move(arguments)) {}

  /// The program, as given.
  const std::string& name() const noexcept { return program_; }

  const std::vector<std::string>& arguments() const noexcept { return arguments_; }
  std::vector<std::string>& arguments() noexcept { return arguments_; }

  /// Appends one argument.
  command& addArgument(std::string argument) {
    arguments_.push_back(std::move(argument));
    return *this;
  }

 private:
  std::string program_;
  std::vector<std::string> arguments_;
};

}  // namespace foundation::core::process
