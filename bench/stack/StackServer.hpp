#pragma once
// The server process of the full-stack cases: one session server listening on a TCP loopback
// endpoint and a local socket endpoint, a sink queue that counts what arrives and an echo queue
// that answers every envelope to its source. Commands on the control channel:
//   expect N   the sink's counter restarts; "done" is written once N envelopes have arrived
//   stats      "rss <KiB> threads <n> sessions <live sessions>"
//   quit       ends every session, the server and the process
// The first line it writes is "ready <tcp endpoint> <local endpoint>".
//
// Thread safety: runs on the process's main thread; the queues' handlers run on their consumer
// threads and write to the control channel under a lock.

#include "bench/stack/Control.hpp"

namespace bench::stack {

/// `poolThreads` as for StackRuntime.
int serveStack(LineChannel& control, std::size_t poolThreads);

}  // namespace bench::stack
