/*
 * Waits for socket readiness on one shared epoll set and runs the waiting reader's callback on the
 * thread that saw the event. A slot carries the state between the two sides: `arm` sets a
 * direction's flag and registers the descriptor one-shot, and `privateRun` clears that flag under
 * the slot's mutex, then calls the reader with no lock held. Where two locks are held together,
 * `mutex_` comes before a slot's mutex. Shutdown runs `stop`, `join`, `dropArmed`, and the last
 * two assert that the first has happened.
 */
#include "platform/carrier/threadpool/ReadinessReactor.hpp"

#include "platform/core/diag/Terminate.hpp"
#include "platform/log/LogLevel.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>

namespace foundation::vorant::threadpool {

// `inSet` can be true while nothing is armed: a fired one-shot entry stays in the epoll set, only
// disabled.
struct ReadinessReactor::Slot {
  std::mutex mutex;  // guards every member
  Reader* reader = nullptr;
  int fd = -1;
  bool readable = false;  // armed for readability
  bool writable = false;  // armed for writability
  bool inSet = false;     // the descriptor is in the epoll set

  bool armed() const { return readable || writable; }
  // Both directions share one registration, so the mask is always built from both flags: arming
  // for writing while a read waits gives EPOLLIN | EPOLLOUT | EPOLLONESHOT, and the read's wait is
  // kept.
  std::uint32_t events() const {
    return (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u) | static_cast<std::uint32_t>(EPOLLONESHOT);
  }
};

namespace {

// The reactor whose thread this is (null off its threads).
thread_local const ReadinessReactor* currentReactor = nullptr;

constexpr std::size_t initialThreads = 2;
// A thread beyond the first two that sees no readiness for this long leaves.
constexpr int surplusIdleMs = 2000;

}  // namespace

std::shared_ptr<ReadinessReactor> ReadinessReactor::create(std::size_t maxThreads) {
  FOUNDATION_ASSERT(maxThreads >= 1);
  return std::shared_ptr<ReadinessReactor>(new ReadinessReactor(maxThreads));
}

ReadinessReactor::ReadinessReactor(std::size_t maxThreads)
    : maxThreads_(maxThreads), logger_("foundation::vorant::threadpool::ReadinessReactor") {
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) throw std::system_error(errno, std::system_category(), "ReadinessReactor: epoll_create1");
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    // Saved first, since `close` may overwrite errno. The descriptors stay in locals until
    // everything has succeeded, because a constructor that throws runs no destructor.
    const int error = errno;
    ::close(epollFd);
    throw std::system_error(error, std::system_category(), "ReadinessReactor: eventfd");
  }
  // Level-triggered and never read: once written, every thread's wait returns it.
  epoll_event event{};
  event.events = EPOLLIN;
  // The null pointer tells the stop event from a watch's, which carries its slot.
  event.data.ptr = nullptr;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &event) != 0) {
    const int error = errno;
    ::close(stopFd);
    ::close(epollFd);
    throw std::system_error(error, std::system_category(), "ReadinessReactor: epoll_ctl");
  }
  epollFd_ = epollFd;
  stopFd_ = stopFd;
}

ReadinessReactor::~ReadinessReactor() {
  // Every thread held the reactor: they have all left. Those never joined were detached.
  for (auto& thread : threads_) {
    // Destroying a joinable std::thread would terminate the process.
    if (thread.joinable()) thread.detach();
  }
  ::close(stopFd_);
  ::close(epollFd_);
}

ReadinessReactor::Watch ReadinessReactor::watch(int fd, Reader& reader) {
  Slot* slot = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      // Slots are held by pointer, so their addresses survive growth of the vector; handed-out
      // watches and epoll's data pointers rely on that.
      slots_.push_back(std::make_unique<Slot>());
      slot = slots_.back().get();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
  }
  {
    // Needed even for a slot from the free list: a thread with a late event for its former
    // descriptor may be looking at it now.
    std::lock_guard lock(slot->mutex);
    slot->reader = &reader;
    slot->fd = fd;
    slot->readable = false;
    slot->writable = false;
    slot->inSet = false;
  }
  return slot;
}

ReadinessReactor::Arm ReadinessReactor::arm(Watch watch, int& error, Interest interest) {
  error = 0;
  std::lock_guard lock(watch->mutex);
  bool& flag = interest == Interest::readable ? watch->readable : watch->writable;
  FOUNDATION_ASSERT(!flag && watch->reader);
  // Checked under the watch's mutex: dropArmed visits every watch under it after stopped_ is set.
  if (stopped_.load()) return Arm::stopped;
  // Armed first: a thread may see the readiness as soon as the call has made it.
  flag = true;
  epoll_event event{};
  event.events = watch->events();
  event.data.ptr = watch;
  // A descriptor already in the set cannot be added again, and MOD is also what re-enables a fired
  // one-shot entry.
  const int op = watch->inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epollFd_, op, watch->fd, &event) != 0) {
    error = errno;
    // Only this direction is undone; a wait in the other one stays armed.
    flag = false;
    return Arm::failed;
  }
  watch->inSet = true;
  return Arm::armed;
}

ReadinessReactor::Cancelled ReadinessReactor::cancel(Watch watch) {
  std::lock_guard lock(watch->mutex);
  // The mutex decides the race with `privateRun`. If both directions were armed and a thread has
  // just taken the read, this yields {false, true}, and the caller ends only the write's wait.
  const Cancelled cancelled{watch->readable, watch->writable};
  watch->readable = false;
  watch->writable = false;
  if (watch->inSet) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch->fd, nullptr);
    watch->inSet = false;
  }
  return cancelled;
}

void ReadinessReactor::unwatch(Watch watch, bool fdOpen) {
  {
    std::lock_guard lock(watch->mutex);
    FOUNDATION_ASSERT(!watch->armed());
    // Once the descriptor is closed its number may belong to another one, which a DEL would take
    // out of the set.
    if (watch->inSet && fdOpen) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watch->fd, nullptr);
    watch->inSet = false;
    watch->reader = nullptr;
    watch->fd = -1;
  }
  std::lock_guard lock(mutex_);
  free_.push_back(watch);
}

void ReadinessReactor::start() { privateStartThreads(initialThreads); }

void ReadinessReactor::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
}

void ReadinessReactor::join(bool detachSelf) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    FOUNDATION_ASSERT(stopped_.load());
    // Swapped out so that the joins run without `mutex_`, which a thread finishing its completion
    // may still need in order to leave.
    threads.swap(threads_);
    started_.store(0);
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      FOUNDATION_ASSERT(detachSelf);
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ReadinessReactor::dropArmed() {
  std::vector<Reader*> dropped;
  {
    std::lock_guard lock(mutex_);
    FOUNDATION_ASSERT(stopped_.load());
    for (const auto& slot : slots_) {
      std::lock_guard slotLock(slot->mutex);
      if (slot->armed()) {
        slot->readable = false;
        slot->writable = false;
        dropped.push_back(slot->reader);
      }
    }
  }
  // Outside every lock: a reader may go away in its onDropped and give its watch back.
  for (Reader* reader : dropped) reader->onDropped();
}

bool ReadinessReactor::runningInThisThread() const { return currentReactor == this; }

std::size_t ReadinessReactor::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// `wanted` is a total, not an increment: with two threads running and a maximum of 4, 3 starts one
// thread and 5 starts two.
void ReadinessReactor::privateStartThreads(std::size_t wanted) {
  std::lock_guard lock(mutex_);
  while (!stopped_.load() && threads_.size() < std::min(wanted, maxThreads_)) {
    // Counted before the thread exists, as `privateRun` does not count itself in and may subtract
    // as soon as it runs.
    idle_.fetch_add(1);
    try {
      threads_.emplace_back([self = shared_from_this()] { self->privateRun(); });
      started_.store(threads_.size());
    } catch (const std::exception& e) {
      idle_.fetch_sub(1);
      logger_.log(foundation::log::level::error, "ReadinessReactor: no further thread: ", e.what());
      return;
    }
  }
}

// With two threads, the second concurrent completion takes `idle_` from 1 to 0 and leads here; the
// third thread brings it back to 1. The lock is released before the start, which takes it again.
void ReadinessReactor::privateGrow() {
  std::size_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    wanted = threads_.size() + 1;
  }
  privateStartThreads(wanted);
}

bool ReadinessReactor::privateLeaveIfSurplus() {
  std::lock_guard lock(mutex_);
  // Checked under the mutex, so that of four threads timing out together two leave and the others
  // find two left and stay.
  if (stopped_.load() || threads_.size() <= initialThreads) return false;
  const auto self = std::find_if(threads_.begin(), threads_.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self == threads_.end()) return false;
  self->detach();
  threads_.erase(self);
  started_.store(threads_.size());
  // The leaving thread was waiting, hence counted as idle.
  idle_.fetch_sub(1);
  currentReactor = nullptr;
  return true;
}

template <class Call>
void ReadinessReactor::privateServe(const Call& call) {
  // Catching here lets `onReadable` still run after a throwing `onWritable`, and `idle_` be
  // restored afterwards.
  try {
    call();
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "ReadinessReactor::run: handler failed: ", e.what());
  } catch (...) {
    logger_.log(foundation::log::level::error, "ReadinessReactor::run: handler failed with an unknown exception");
  }
}

void ReadinessReactor::privateRun() {
  currentReactor = this;
  for (;;) {
    epoll_event event{};
    const int timeout = started_.load() > initialThreads ? surplusIdleMs : -1;
    const int n = ::epoll_wait(epollFd_, &event, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_.log(foundation::log::level::error, "ReadinessReactor: epoll_wait failed: ", std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (privateLeaveIfSurplus()) return;
      continue;
    }
    auto* slot = static_cast<Slot*>(event.data.ptr);
    // A socket's event may arrive ahead of the stop event, so the flag is checked too. The slot's
    // flags stay set, and `dropArmed` finds them.
    if (!slot || stopped_.load()) break;
    // An error or hang-up ends a wait in either direction: the reader's call then reports it.
    const bool failed = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    const bool readySend = failed || (event.events & EPOLLOUT) != 0;
    const bool readyReceive = failed || (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0;
    Reader* reader = nullptr;
    bool readable = false;
    bool writable = false;
    {
      std::lock_guard lock(slot->mutex);
      // The flags are checked again because `cancel` may have cleared them since `epoll_wait`
      // returned; `reader` then stays null and the event is dropped.
      readable = slot->readable && readyReceive;
      writable = slot->writable && readySend;
      if (readable) slot->readable = false;
      if (writable) slot->writable = false;
      if (readable || writable) reader = slot->reader;
      // If both were armed and only EPOLLIN came, the write is still waited for and EPOLLOUT alone
      // is registered again.
      if (slot->armed()) {
        // The one-shot registration has fired: what is still waited for is registered again.
        epoll_event again{};
        again.events = slot->events();
        again.data.ptr = slot;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, slot->fd, &again) != 0) {
          logger_.log(foundation::log::level::error, "ReadinessReactor: epoll_ctl failed: ", std::strerror(errno));
        }
      }
    }
    if (!reader) continue;
    // The last waiting thread keeps one waiting behind it.
    if (idle_.fetch_sub(1) == 1) privateGrow();
    // The write side first: it only continues a write and hands its completion on, while a read's
    // completion may take long.
    if (writable) privateServe([reader] { reader->onWritable(); });
    if (readable) privateServe([reader] { reader->onReadable(); });
    idle_.fetch_add(1);
  }
  currentReactor = nullptr;
}

}  // namespace foundation::vorant::threadpool
