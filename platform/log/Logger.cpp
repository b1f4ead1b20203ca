/*
 * Keeps the process-wide log configuration and carries records from loggers to the sink. Setters
 * change the shared state under the exclusive lock and raise a generation counter; a logger whose
 * cached generation differs rereads its mask through maskFor. Records that pass the mask go
 * through writeEnabled to emit, which picks the installed or the default sink.
 */
#include "platform/log/Logger.hpp"

#include "platform/log/LogConfig.hpp"
#include "platform/log/ScopeTrace.hpp"

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace foundation::log {

const char* level::name(unsigned l) {
  switch (l) {
    case error: return "error";
    case warning: return "warning";
    case info: return "info";
    case trace: return "trace";
    case debug: return "debug";
    case scope: return "scope";
    default: return "level";
  }
}

namespace detail {
// Constant initialization lets loggers of statics in other source files read the counter before
// any dynamic initialization has run.
constinit std::atomic<unsigned long long> logConfigGeneration{1};
}  // namespace detail

namespace {

struct State {
  std::shared_mutex mutex;
  std::shared_ptr<const Sink> sink;  // null: default sink
  unsigned defaultMask = level::none;
  // The transparent comparator lets maskFor search by string_view without building a string.
  std::map<std::string, unsigned, std::less<>> channelMasks;
};

State& state() {
  // Made once and never destroyed: loggers of statics, and threads that outlive main (a detached
  // thread that finishes a connection's teardown, say), may still log while the process exits.
  static State* const s = new State();
  return *s;
}

void defaultSink(unsigned lvl, std::string_view channel, std::string_view text) {
  std::string line;
  // The 16 spare bytes cover the decoration: with the longest name, "[warning] ", ": " and the
  // newline take 13.
  line.reserve(channel.size() + text.size() + 16);
  line.append("[").append(level::name(lvl)).append("] ").append(channel).append(": ").append(text).append("\n");
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

}  // namespace

void LogConfig::setSink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  // Raised after the change and still under the lock, so a logger that sees the new number can't
  // then read the old setting from maskFor.
  detail::logConfigGeneration.fetch_add(1);
}

void LogConfig::setDefaultMask(unsigned mask) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.defaultMask = mask;
  detail::logConfigGeneration.fetch_add(1);
}

void LogConfig::setChannelMask(const std::string& channel, unsigned mask) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.channelMasks[channel] = mask;
  detail::logConfigGeneration.fetch_add(1);
}

void LogConfig::reset() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sink = nullptr;
  s.defaultMask = level::none;
  s.channelMasks.clear();
  detail::logConfigGeneration.fetch_add(1);
}

unsigned LogConfig::maskFor(std::string_view channel) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  auto it = s.channelMasks.find(channel);
  // A channel's own entry wins even when it is 0, which silences that channel whatever the default
  // mask is.
  return it != s.channelMasks.end() ? it->second : s.defaultMask;
}

unsigned long long LogConfig::generation() { return detail::logConfigGeneration.load(std::memory_order_acquire); }

void LogConfig::emit(unsigned lvl, std::string_view channel, std::string_view text) {
  auto& s = state();
  // The copied pointer keeps the sink alive if setSink replaces it during the call, so a replaced
  // sink may still receive a record already under way.
  std::shared_ptr<const Sink> sink;
  {
    std::shared_lock lock(s.mutex);
    sink = s.sink;
  }
  if (sink) {
    (*sink)(lvl, channel, text);
  } else {
    defaultSink(lvl, channel, text);
  }
}

Logger::Logger(std::string channel) : channel_(std::move(channel)), cache_(0) {}

// The copy starts with an empty cache and reads its mask on its first check.
Logger::Logger(const Logger& other) : channel_(other.channel_), cache_(0) {}

namespace {

// Generation 5 with mask 9 is cached as 0x500000009.
unsigned long long generationTag(unsigned long long generation) { return (generation & 0xFFFFFFFFull) << 32; }

}  // namespace

unsigned Logger::refreshMask() const {
  // The generation must be read before the mask. A change in between then leaves a new mask under
  // an old number, which the next check refreshes; the other order could keep an old mask under
  // the new number.
  const auto gen = LogConfig::generation();
  const unsigned mask = LogConfig::maskFor(channel_);
  cache_.store(generationTag(gen) | mask, std::memory_order_release);
  return mask;
}

void Logger::write(unsigned lvl, std::string_view text) const {
  if (isEnabled(lvl)) writeEnabled(lvl, text);
}

void Logger::writeEnabled(unsigned lvl, std::string_view text) const { LogConfig::emit(lvl, channel_, text); }

ScopeTrace::ScopeTrace(const Logger& logger, std::string operation)
    : logger_(logger), operation_(std::move(operation)) {
  logger_.log(level::scope, operation_, " entry");
}

// The mask is checked again here, so a change during the scope can leave an entry without its
// exit, or the reverse.
ScopeTrace::~ScopeTrace() { logger_.log(level::scope, operation_, " exit"); }

}  // namespace foundation::log
