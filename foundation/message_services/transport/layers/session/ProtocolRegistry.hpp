#pragma once
// The process-wide table of the message protocols this process can speak. Each protocol
// registers, under its name, a protocol initializer (installs the protocol's serializers into a
// connection's serializer Registry for a requested version and the accepted features, and answers
// the version it installed, or (65535, 65535) for none) and a configuration getter (lists the
// features the protocol supports). The table also holds the software name and version that this
// process announces in its hello messages.
//
// There is one instance per process, made on the first `getRegistry` call and kept until the
// process ends. Tests start from a clean state by releasing what they registered.
//
// Thread safety: every member may be called from any thread; one mutex guards the table and the
// software description for the whole of each call. The functions handed out are copies and run
// without the lock: `installProtocol` holds no lock while an initializer runs.

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

class ProtocolRegistry {
 public:
  using Version = std::pair<unsigned int, unsigned int>;
  using ProtocolInitializer =
      std::function<Version(const std::shared_ptr<serialization::Registry>& registry, const Version& requestedVersion,
                            const std::unordered_map<std::string, std::string>& acceptedFeatures)>;
  using ConfigurationGetter = std::function<std::vector<FeatureRequest>()>;

  ProtocolRegistry(const ProtocolRegistry&) = delete;
  ProtocolRegistry& operator=(const ProtocolRegistry&) = delete;

  /// The process's instance; made on the first call (safe when several threads make it at once).
  static std::shared_ptr<ProtocolRegistry> getRegistry();

  /// Adds a protocol. Throws std::logic_error "Message protocol registered more than once" when
  /// the name is present; the old entry stays.
  void registerProtocolInitializer(const std::string& name, const ProtocolInitializer& initializer,
                                   const ConfigurationGetter& configurationGetter);
  /// Removes a protocol if present; never throws.
  void releaseProtocolInitializer(const std::string& name) noexcept;
  bool exists(const std::string& name) const;
  /// A copy of the registered initializer, or an empty function.
  ProtocolInitializer getProtocolInitializer(const std::string& name) const;
  /// A copy of the registered configuration getter, or an empty function.
  ConfigurationGetter getConfigurationGetter(const std::string& name) const;

  /// Counts the changes of the table (every protocol registered or released): equal answers mean
  /// an unchanged table, so that what was built from it (a connection's first registry) may be
  /// kept and shared.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  void setSoftwareDescription(const std::string& name, const std::string& version);
  /// Empty until setSoftwareDescription.
  std::string softwareName() const;
  std::string softwareVersion() const;

  /// Installs protocol `name` at `requestedVersion` into `registry` and answers the version now
  /// installed there:
  /// - already installed at exactly that version: answers it, nothing runs;
  /// - installed at another version: throws std::logic_error
  ///   "Incompatible message protocol versions requested", the registry is unchanged;
  /// - no initializer registered: answers (65535, 65535);
  /// - else runs the initializer and records its result unless that is (65535, 65535).
  /// Whatever the initializer throws passes through; no version is recorded then.
  static Version installProtocol(const std::string& name, const Version& requestedVersion,
                                 const std::shared_ptr<serialization::Registry>& registry,
                                 std::unordered_map<std::string, std::string> acceptedFeatures);

 private:
  ProtocolRegistry() = default;

  mutable std::mutex lock_;
  std::atomic<std::uint64_t> generation_{0};  // changed under lock_, read without it
  std::unordered_map<std::string, std::pair<ProtocolInitializer, ConfigurationGetter>> protocols_;
  std::string softwareName_;
  std::string softwareVersion_;
};

}  // namespace foundation::msg_svc::transport::layers::session
