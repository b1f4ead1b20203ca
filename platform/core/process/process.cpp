#include "platform/core/process/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace foundation::core::process {

context::context() {
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    environment_.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
}

namespace {

[[noreturn]] void throwStartError(int error, const std::string& program) {
  throw std::system_error(error, std::generic_category(), "Unable to start " + program);
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;

  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
};

int prepare(SpawnSetup& setup, const context& ctx) {
  if (int e = posix_spawn_file_actions_init(&setup.actions)) return e;
  setup.haveActions = true;
  if (int e = posix_spawnattr_init(&setup.attributes)) return e;
  setup.haveAttributes = true;

  // A descriptor dup2'ed onto itself loses its close-on-exec flag in the child.
  const auto& inherited = ctx.inheritedHandles();
  for (int fd : inherited) {
    if (fd < 0) return EBADF;
    if (int e = posix_spawn_file_actions_adddup2(&setup.actions, fd, fd)) return e;
  }
  if (ctx.explicitlyInheritHandles()) {
    // Close everything but 0, 1, 2 and the named ones: each gap below the highest named one
    // singly (closing a descriptor that is not open is no error there), the rest at once.
    const int highest = inherited.empty() ? 2 : std::max(2, *inherited.rbegin());
    for (int fd = 3; fd < highest; ++fd) {
      if (inherited.count(fd)) continue;
      if (int e = posix_spawn_file_actions_addclose(&setup.actions, fd)) return e;
    }
    if (int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest + 1)) return e;
  }

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int e = posix_spawnattr_setsigmask(&setup.attributes, &none)) return e;
  if (int e = posix_spawnattr_setsigdefault(&setup.attributes, &all)) return e;
  return posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

pid_t start(const command& cmd, const context& ctx) {
  if (cmd.name().empty()) throwStartError(ENOENT, "(no program)");
  std::vector<char*> argv;
  argv.reserve(cmd.arguments().size() + 2);
  argv.push_back(const_cast<char*>(cmd.name().c_str()));
  for (const auto& a : cmd.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  envText.reserve(ctx.environment().size());
  for (const auto& [name, value] : ctx.environment()) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(envText.size() + 1);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  if (int e = prepare(setup, ctx)) throwStartError(e, cmd.name());
  pid_t pid = 0;
  // glibc reports a failed exec here and reaps the short-lived child itself.
  if (int e = posix_spawnp(&pid, cmd.name().c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data())) {
    throwStartError(e, cmd.name());
  }
  return pid;
}

// Waits for a child that nobody waits for any more, so that it does not stay a zombie.
void reapDetached(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

}  // namespace

process::process(const command& cmd, const context& ctx) : pid_(start(cmd, ctx)) {}

process::~process() {
  try {
    std::lock_guard lock(mutex_);
    if (!reaped_ && !detached_) {
      privateReap(WNOHANG);
      if (!reaped_) {
        detached_ = true;
        const pid_t pid = pid_;
        std::thread([pid] { reapDetached(pid); }).detach();
      }
    }
  } catch (...) {
    // A child that cannot be handed to a reaper stays a zombie until this process ends.
  }
}

void process::privateCheckAttached() const {
  if (detached_) throw std::logic_error("process detached");
}

// Reaps the child if it has ended (WNOHANG) or once it has ended (0). Called under the mutex,
// so with 0 only after waitid has seen the end.
void process::privateReap(int options) {
  if (reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    exitStatus_ = decodeStatus(status);
  } else if (r < 0) {
    throw std::system_error(errno, std::generic_category(), "waitpid");
  }
}

bool process::running() {
  std::lock_guard lock(mutex_);
  privateCheckAttached();
  privateReap(WNOHANG);
  return !reaped_;
}

void process::privateSignal(int signal) {
  std::lock_guard lock(mutex_);
  privateCheckAttached();
  if (reaped_) return;
  // Not reaped yet, so the ID is still this child's (a zombie at worst).
  if (::kill(pid_, signal) != 0) throw std::system_error(errno, std::generic_category(), "kill");
}

void process::terminate() { privateSignal(SIGTERM); }

void process::kill() { privateSignal(SIGKILL); }

void process::join() {
  {
    std::lock_guard lock(mutex_);
    privateCheckAttached();
    if (reaped_) return;
  }
  // Wait for the end without reaping, so that the ID stays reserved while other threads may
  // still signal it under the mutex; then reap under the mutex.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  if (!reaped_) privateCheckAttached();  // detached meanwhile: its reaper may have taken it
  if (r < 0 && !reaped_) throw std::system_error(errno, std::generic_category(), "waitid");
  privateReap(0);
}

void process::detach() {
  std::lock_guard lock(mutex_);
  privateCheckAttached();
  detached_ = true;
  privateReap(WNOHANG);
  if (reaped_) return;
  const pid_t pid = pid_;
  std::thread([pid] { reapDetached(pid); }).detach();
}

int process::exit_status() {
  join();
  std::lock_guard lock(mutex_);
  return exitStatus_;
}

}  // namespace foundation::core::process
