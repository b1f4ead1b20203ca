// A child for the process tests.
//   report <file> [exit code]   writes "arg", "fd" (open descriptors from 3 on) and "env" lines
//   write-fd <fd> <text>        writes the text to the descriptor (exit 3 when that fails)
//   sleep                       waits for a signal
//   exit <code>                 exits with the code
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "report" && argc >= 3) {
    std::string report;
    for (int i = 1; i < argc; ++i) report += std::string("arg ") + argv[i] + "\n";
    // Scan before opening the report file, which would show up itself.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) report += "fd " + std::to_string(fd) + "\n";
    }
    for (char** e = environ; *e; ++e) report += std::string("env ") + *e + "\n";
    FILE* f = std::fopen(argv[2], "w");
    if (!f) return 4;
    std::fwrite(report.data(), 1, report.size(), f);
    std::fclose(f);
    return argc >= 4 ? std::atoi(argv[3]) : 0;
  }
  if (mode == "write-fd" && argc == 4) {
    const int fd = std::atoi(argv[2]);
    const auto len = std::strlen(argv[3]);
    return write(fd, argv[3], len) == static_cast<ssize_t>(len) ? 0 : 3;
  }
  if (mode == "sleep") {
    for (;;) pause();
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  return 2;
}
