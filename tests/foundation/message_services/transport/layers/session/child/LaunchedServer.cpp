// The server program that the launch tests start as a child: it attaches to its parent over the
// inherited pipe named by the last two arguments and serves until the parent ends the session.
//
//   LaunchedServer exit <code>                      exits at once with <code>, reading nothing
//   LaunchedServer answer <byte> ...                reads the parent's first type byte, answers
//                                                   <byte>, closes the link and sleeps (until a
//                                                   signal ends it, at most 10 minutes)
//   LaunchedServer serve <report file> <code> ...   writes what it was started with to the
//                                                   report file, attaches, answers pings, echoes
//                                                   every TextMessage sent to its "/test/echo"
//                                                   queue back to the sender as "echo: <text>",
//                                                   and exits with <code> once the session ended
//
// Report file, one "key=value" line each: pid, argc (arguments after the program), arg<i> for
// each argument, memvars (the names of the environment that spell QUELDA_MEM_MGR in any case,
// comma separated), keep (the value of LT_TEST_KEEP), fds (the open descriptors, ascending).

#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "tests/foundation/message_services/transport/layers/session/child/TextProtocol.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

extern char** environ;

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
namespace exchange = foundation::msg_svc::exchange;

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

void writeReport(const std::string& path, int argc, char** argv) {
  const std::set<int> fds = openDescriptors();  // before the report file adds one
  std::string memoryVariables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (::strcasecmp(name.c_str(), "QUELDA_MEM_MGR") == 0) memoryVariables += (memoryVariables.empty() ? "" : ",") + name;
  }
  const char* keep = std::getenv("LT_TEST_KEEP");
  std::ofstream report(path);
  report << "pid=" << ::getpid() << "\n" << "argc=" << argc - 1 << "\n";
  for (int i = 1; i < argc; ++i) report << "arg" << i << "=" << argv[i] << "\n";
  report << "memvars=" << memoryVariables << "\n" << "keep=" << (keep ? keep : "") << "\n" << "fds=";
  bool first = true;
  for (int fd : fds) {
    report << (first ? "" : ",") << fd;
    first = false;
  }
  report << "\n";
}

int serve(int argc, char** argv, int exitCode) {
  session::SessionProtocol::init("LaunchedServer", "1.0");
  lt_test::registerTextProtocol();
  auto pool = foundation::vorant::threadpool::IOServiceThreadpool::create(2);
  lt_test::TextQueue echo("/test/echo");
  lt_test::TextMessage::setDeliveryHook([](const lt_test::TextMessage& message, const exchange::Routing& routing) {
    exchange::ExchangeApi::instance()->submit(
        exchange::Envelope(boost::make_shared<lt_test::TextMessage>("echo: " + message.text()),
                           exchange::Routing(routing.getSource(), routing.getDestination())));
  });

  std::promise<void> ended;
  std::once_flag endedOnce;
  auto session = session::Session::create(session::SessionType::Server, pool, "");
  bool attached = false;
  try {
    attached = session->attachToParentClient(
        argv[argc - 2], argv[argc - 1], [&ended, &endedOnce] { std::call_once(endedOnce, [&ended] { ended.set_value(); }); },
        [](const session::Session::TransportException& e) { std::cerr << "LaunchedServer: " << e.what() << std::endl; });
  } catch (const std::exception& e) {
    std::cerr << "LaunchedServer: attach failed: " << e.what() << std::endl;
  }
  int status = exitCode;
  if (attached) {
    // The parent ends the session (or the link breaks); a parent that does neither is left.
    if (ended.get_future().wait_for(std::chrono::seconds(120)) != std::future_status::ready) status = 71;
  } else {
    status = 70;
  }
  session->terminate(false).get();
  lt_test::TextMessage::setDeliveryHook({});
  pool->stop();
  return status;
}

// Plays a parent link that answers one type byte and then goes silent but stays alive.
int answerOnce(const std::string& handleText, int answer) {
  std::istringstream in(handleText);
  void* parentEnd = nullptr;
  void* childEnd = nullptr;
  char colon = 0;
  in >> parentEnd >> colon >> childEnd;
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(childEnd));
  unsigned char byte = 0;
  if (::read(fd, &byte, 1) != 1) return 72;
  byte = static_cast<unsigned char>(answer);
  if (::write(fd, &byte, 1) != 1) return 73;
  ::close(fd);
  ::sleep(600);
  return 74;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "answer") return answerOnce(argv[argc - 1], std::atoi(argv[2]));
  if (mode != "serve" || argc < 7) return 65;
  writeReport(argv[2], argc, argv);
  return serve(argc, argv, std::atoi(argv[3]));
}
