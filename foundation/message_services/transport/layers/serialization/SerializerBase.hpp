#pragma once
// The common part of every serializer: the tag that names the serialized kind on the wire (the
// message name of the start frame and the tag of the root frame; it keys the read lookup of the
// registry), the exact type of the objects it serializes (it keys the write lookup) and the
// version of its wire form (recorded only). `interfaceType()` names the SerializerAPI
// instantiation the serializer implements (null for a class built on SerializerBase alone), so
// that a registry lookup can convert to that interface without a dynamic_cast.
//
// Serializers are shared read-only through registries by every stream (std::shared_ptr to const).
//
// Thread safety: immutable after construction; safe to use from any thread.

#include <string>
#include <typeinfo>
#include <utility>

namespace foundation::msg_svc::transport::layers::serialization {

class SerializerBase {
 public:
  using WireVersion = std::pair<unsigned int, unsigned int>;

  SerializerBase(const SerializerBase& other) = default;
  virtual ~SerializerBase() = default;

  const std::string& tag() const { return tag_; }
  const std::type_info& type() const { return *type_; }
  const WireVersion& wireVersion() const { return wireVersion_; }
  /// The SerializerAPI instantiation this serializer derives from; null when none.
  const std::type_info* interfaceType() const { return interfaceType_; }

 protected:
  SerializerBase(std::string tag, const std::type_info& type, WireVersion wireVersion,
                 const std::type_info* interfaceType = nullptr)
      : tag_(std::move(tag)), type_(&type), wireVersion_(std::move(wireVersion)), interfaceType_(interfaceType) {}
  SerializerBase& operator=(const SerializerBase& other) = default;

 private:
  std::string tag_;
  const std::type_info* type_;
  WireVersion wireVersion_;
  const std::type_info* interfaceType_;
};

}  // namespace foundation::msg_svc::transport::layers::serialization
