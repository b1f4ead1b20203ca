#include "platform/carrier/stream/detail/SplicePipe.hpp"

#include "platform/carrier/stream/detail/SendNow.hpp"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

namespace foundation::vorant::carrier::stream::detail {

namespace {

// /dev/null, opened once for the process: the bytes a socket did not take leave the pipe there.
int nullSink() {
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return sink;
}

// SIGPIPE blocked on this thread while it lives; a SIGPIPE raised meanwhile (`raised`) is taken
// before the mask is restored, unless one was pending before.
class SigPipeBlock {
 public:
  SigPipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigPipeBlock() {
    if (!blocked_) return;
    if (raised && !pendingBefore_) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigPipeBlock(const SigPipeBlock&) = delete;
  SigPipeBlock& operator=(const SigPipeBlock&) = delete;

  bool raised = false;

 private:
  sigset_t set_;
  sigset_t previous_;
  bool blocked_ = false;
  bool pendingBefore_ = false;
};

bool connectionEnded(int code) {
  return code == EPIPE || code == ECONNRESET || code == ENOTCONN || code == ESHUTDOWN;
}

}  // namespace

SplicePipe::~SplicePipe() { close(); }

SplicePipe& SplicePipe::forThisThread() {
  static thread_local SplicePipe pipe;
  return pipe;
}

void SplicePipe::close() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

bool SplicePipe::privateOpen() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  out_ = fds[0];
  in_ = fds[1];
  ::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(maxPipeBytes));
  const int size = ::fcntl(in_, F_GETPIPE_SZ);
  if (size <= 0) {
    close();
    return false;
  }
  capacity_ = static_cast<std::size_t>(size);
  return true;
}

std::size_t SplicePipe::send(int descriptor, const std::vector<boost::asio::const_buffer>& source,
                             const std::size_t* lendable, std::size_t count, std::size_t& lent, bool& failed,
                             boost::system::error_code& error) {
  error.clear();
  lent = 0;
  failed = false;
  std::size_t sent = 0;
  std::size_t next = 0;     // the piece the cursor is in
  std::size_t offset = 0;   // bytes of it already sent
  std::size_t lendAt = 0;   // the next entry of `lendable`
  std::optional<SigPipeBlock> sigPipe;
  while (next < source.size()) {
    while (lendAt < count && lendable[lendAt] < next) ++lendAt;
    const bool lendThis = !failed && lendAt < count && lendable[lendAt] == next;
    if (lendThis && (in_ >= 0 || privateOpen())) {
      if (!sigPipe) sigPipe.emplace();
      const auto* bytes = static_cast<const char*>(source[next].data()) + offset;
      std::size_t moved = 0;
      const Outcome outcome = privateSplice(descriptor, bytes, source[next].size() - offset, moved, error);
      if (moved > 0) lent = lendAt + 1;
      sent += moved;
      offset += moved;
      if (outcome == Outcome::ended && error == boost::asio::error::broken_pipe) sigPipe->raised = true;
      if (outcome == Outcome::full || outcome == Outcome::ended) return sent;
      if (outcome == Outcome::fallback) {
        failed = true;
        close();
        continue;  // the rest of this piece goes the plain way
      }
      ++next;
      offset = 0;
      continue;
    }
    if (lendThis) failed = true;  // no pipe: the rest goes the plain way
    // The plain run: from the cursor up to the next piece to lend.
    std::size_t end = source.size();
    if (!failed) {
      for (std::size_t i = lendAt; i < count; ++i) {
        if (lendable[i] > next) {
          end = lendable[i];
          break;
        }
      }
    }
    run_.clear();
    std::size_t offered = 0;
    for (std::size_t i = next; i < end; ++i) {
      run_.push_back(source[i] + (i == next ? offset : 0));
      offered += run_.back().size();
    }
    const std::size_t written = sendNow(descriptor, run_, error);
    sent += written;
    if (error || written < offered) return sent;
    next = end;
    offset = 0;
  }
  return sent;
}

SplicePipe::Outcome SplicePipe::privateSplice(int descriptor, const char* bytes, std::size_t length,
                                              std::size_t& moved, boost::system::error_code& error) {
  moved = 0;
  while (moved < length) {
    iovec piece{const_cast<char*>(bytes + moved), std::min(length - moved, capacity_)};
    ssize_t queued = 0;
    do {
      queued = ::vmsplice(in_, &piece, 1, SPLICE_F_NONBLOCK);
    } while (queued < 0 && errno == EINTR);
    // The pipe is empty here: it cannot be full, so any failure is one of splicing itself.
    if (queued <= 0) return Outcome::fallback;
    auto inPipe = static_cast<std::size_t>(queued);
    while (inPipe > 0) {
      const ssize_t taken = ::splice(out_, nullptr, descriptor, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (taken > 0) {
        inPipe -= static_cast<std::size_t>(taken);
        moved += static_cast<std::size_t>(taken);
        continue;
      }
      const int code = taken < 0 ? errno : 0;
      if (code == EINTR) continue;
      Outcome outcome = Outcome::fallback;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        outcome = Outcome::full;
      } else if (connectionEnded(code)) {
        outcome = Outcome::ended;
        error.assign(code, boost::asio::error::get_system_category());
      }
      // A pipe that could not be emptied is closed (and made again by a later call).
      privateDrain(inPipe);
      return outcome;
    }
  }
  return Outcome::done;
}

void SplicePipe::privateDrain(std::size_t left) {
  const int sink = nullSink();
  while (left > 0 && sink >= 0) {
    const ssize_t gone = ::splice(out_, nullptr, sink, nullptr, left, SPLICE_F_NONBLOCK);
    if (gone > 0) {
      left -= static_cast<std::size_t>(gone);
    } else if (!(gone < 0 && errno == EINTR)) {
      break;
    }
  }
  char scratch[4096];
  while (left > 0) {
    const ssize_t gone = ::read(out_, scratch, std::min(left, sizeof scratch));
    if (gone > 0) {
      left -= static_cast<std::size_t>(gone);
    } else if (!(gone < 0 && errno == EINTR)) {
      break;
    }
  }
  // Closing the pipe empties it as well.
  if (left > 0) close();
}

}  // namespace foundation::vorant::carrier::stream::detail
