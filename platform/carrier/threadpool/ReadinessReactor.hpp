#pragma once
// ReadinessReactor: the carrier pool's reader threads. They wait for watched descriptors to become
// readable (or writable) and run the waiting reader's completion themselves, on the thread that
// saw the descriptor ready: no thread is woken to take over the wait before a completion runs,
// and no completion is handed to another thread.
//
// Inner working: one epoll set; every watched descriptor is registered one-shot, so that one
// readiness wakes exactly one thread and the descriptor is disarmed until its reader arms it
// again. A watch is armed for reading, for writing, or both at once: the thread that takes a
// readiness disarms the directions it serves and registers the one still waited for again (an
// error or hang-up serves both: the reader's next system call reports it). All reader threads wait in epoll_wait on the set; the system wakes one of them per
// readiness, the one that waited last first, so a connection in a request/reply rhythm is mostly
// served by one warm thread. A completion may take long or block (frame handlers run in it, and
// one may wait for another's frame): while it runs the other threads go on waiting, and when the
// last waiting thread starts a completion it starts one more thread first, up to `maxThreads`.
// So at least one thread waits for readiness as long as fewer than `maxThreads` completions run
// at once. `start` starts two threads (further ones are started by the reactor's own threads, so
// all share the network namespace of the thread that called `start`); one beyond the first two
// that has seen no readiness for two seconds leaves (it detaches itself); the first two stay
// until `stop`.
//
// Watches (`Watch`) live as long as the reactor: a watch given back by `unwatch` is reused for
// another descriptor, never freed, so a readiness that a thread took from the system just before
// the watch went is harmless: it finds the watch disarmed (and drops it) or armed for the new
// reader, whose read then finds nothing and arms again. A reader is told of a readiness only while
// its watch is armed; arming, disarming and the reader's hand-off go under the watch's own mutex,
// which also publishes to the reader thread what the arming thread stored for the read.
//
// Lifetime: `stop` makes the threads leave (the ones in a completion finish it first); `join`
// waits for them; `dropArmed` then tells every armed reader that its wait is over unrun
// (`Reader::onDropped`). Arming after `stop` fails with `Arm::stopped`. The reactor is held by its
// threads until they have left.
//
// Thread safety: every member may be called from any thread; `join` not from a reader thread of
// this reactor but for the one it detaches (`detachSelf`).

#include "platform/log/Logger.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace foundation::vorant::threadpool {

class ReadinessReactor : public std::enable_shared_from_this<ReadinessReactor> {
 public:
  /// The party waiting on one watched descriptor.
  class Reader {
   public:
    /// The descriptor became readable, ended or failed while the watch was armed (rarely, the
    /// wake is stale: the read then finds nothing and the reader arms again). The watch is
    /// disarmed now. Runs on a reader thread and may take long; an exception it throws is logged.
    virtual void onReadable() = 0;
    /// As `onReadable`, for an arming for writability (`Interest::writable`). Should return
    /// quickly: a readiness for both directions runs it before `onReadable`, on the same thread.
    virtual void onWritable() {}
    /// The reactor stopped while the watch was armed: the wait ends without a completion (the
    /// reader destroys what its wait held). Runs on the thread that calls `dropArmed`.
    virtual void onDropped() = 0;

   protected:
    ~Reader() = default;
  };

  struct Slot;
  using Watch = Slot*;

  enum class Arm { armed, stopped, failed };
  enum class Interest { readable, writable };

  /// What `cancel` found armed.
  struct Cancelled {
    bool readable = false;
    bool writable = false;
    explicit operator bool() const { return readable || writable; }
  };

  /// An empty reactor (its epoll set made; no thread runs before `start`). `maxThreads` >= 1.
  /// Throws std::system_error when the system refuses the set.
  static std::shared_ptr<ReadinessReactor> create(std::size_t maxThreads);

  ~ReadinessReactor();
  ReadinessReactor(const ReadinessReactor&) = delete;
  ReadinessReactor& operator=(const ReadinessReactor&) = delete;

  /// Watches `fd` (an open socket) for `reader`; the watch starts disarmed.
  Watch watch(int fd, Reader& reader);

  /// Arms the watch for `interest`: the reader's `onReadable` (`onWritable`) runs once the
  /// descriptor is readable (writable), at once when it is now, but never inside this call.
  /// `failed` sets `error` (an errno value); then and with `stopped` nothing runs. At most one arm
  /// per watch and direction at a time: the reader arms a direction again only after its
  /// completion has started, or after `cancel`. The two directions may be armed at once.
  Arm arm(Watch watch, int& error, Interest interest = Interest::readable);

  /// Disarms the watch and takes its descriptor out of the set (before the descriptor closes).
  /// Tells the directions that were armed: their completions will not run for that arming, the
  /// caller now ends those waits. A direction not armed may have its completion under way.
  Cancelled cancel(Watch watch);

  /// Gives the watch back for reuse. The descriptor must still be open when `fdOpen` (it is taken
  /// out of the set); when it was closed already, it is not touched.
  void unwatch(Watch watch, bool fdOpen);

  /// Starts the first threads (nothing after `stop`).
  void start();

  /// Makes every thread leave once it is out of its completion. Idempotent, never blocks.
  void stop();

  /// Waits for every thread to have left, but for the calling thread when it is one of them and
  /// `detachSelf` is set (it is detached and leaves once its completion returns).
  void join(bool detachSelf);

  /// After `stop`: ends every armed wait with `Reader::onDropped`.
  void dropArmed();

  /// True when the calling thread is one of this reactor's threads.
  bool runningInThisThread() const;

  /// Threads started so far.
  std::size_t threadCount() const;

 private:
  explicit ReadinessReactor(std::size_t maxThreads);
  void privateStartThreads(std::size_t wanted);
  void privateGrow();
  void privateRun();
  template <class Call>
  void privateServe(const Call& call);
  bool privateLeaveIfSurplus();

  const std::size_t maxThreads_;
  int epollFd_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once the reactor stops; never read
  std::atomic<bool> stopped_{false};
  // Threads not inside a completion: when the last one starts one, another thread starts.
  std::atomic<std::size_t> idle_{0};
  std::atomic<std::size_t> started_{0};  // threads_.size(), read without the mutex
  foundation::log::Logger logger_;

  mutable std::mutex mutex_;  // guards threads_, slots_ and free_
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
};

}  // namespace foundation::vorant::threadpool
