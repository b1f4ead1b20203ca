/*
 * Formats a fatal record in full, then hands it to stderr in a single write before aborting.
 */
#include "platform/core/diag/Terminate.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace foundation::core::diag {

std::string formatRecord(std::string_view condition, std::string_view file, std::string_view function) {
  std::string record = "fatal: ";
  record.append(condition);
  record.append(" (file ");
  record.append(file);
  record.append(", function ");
  record.append(function);
  record.append(")");
  return record;
}

void terminate(std::string_view condition, std::string_view file, std::string_view function) {
  const std::string record = formatRecord(condition, file, function) + "\n";
  std::fwrite(record.data(), 1, record.size(), stderr);
  // Aborting need not flush stdio buffers, so a buffered stderr could otherwise lose the record.
  std::fflush(stderr);
  std::abort();
}

}  // namespace foundation::core::diag
