/*
 * These tests pin down a registry that keeps each serializer under two keys, its tag and its exact
 * type, and a protocol table beside them. Stub serializers with chosen tags and types go in
 * through insert, and lookups by either key are compared by pointer, so a passing check means the
 * very same object came back. Further tests cover refused inserts, closing, copying and moving,
 * where both keys must stay in step and a copy must not affect its original. Each test builds its
 * own registries, so no order between tests matters.
 */
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializerAPI.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ser = foundation::msg_svc::transport::layers::serialization;

namespace {

// These types are empty because the registry needs only their typeid as a key; no object of them
// is ever looked at.
struct Apple {};
struct Pear {};
struct Plum {};

// Two unrelated serializer interfaces, so that a typed lookup can hit the wrong one.
using FruitAPI = ser::SerializerAPI<Apple, int, int>;
using OtherAPI = ser::SerializerAPI<Pear, long, long>;

// The interface is a template parameter so that one stub can stand behind either of the unrelated
// interfaces. The registered type is passed separately from the interface, which lets a FruitAPI
// stub be filed under Plum or Pear as well as Apple.
template <class API>
class StubSerializer : public API {
 public:
  StubSerializer(std::string tag, const std::type_info& type) : API(std::move(tag), type, {1, 0}) {}
  // Writes no frame and hands the index back unchanged, since these tests look serializers up but
  // never run them.
  std::uint64_t serialize(const typename API::InType&, unsigned, std::uint64_t frameIndex,
                               const std::shared_ptr<foundation::msg_svc::transport::layers::message::MessageStream>&,
                               const std::shared_ptr<const ser::Registry>&,
                               const ser::SerializationContext&) const override {
    return frameIndex;
  }
  typename API::OutType deserialize(
      std::uint64_t, const std::unique_ptr<foundation::msg_svc::transport::layers::message::Message>&,
      const std::shared_ptr<const ser::Registry>&, const ser::SerializationContext&) const override {
    return {};
  }
};

// Returns the base pointer that insert takes. Tests keep it and compare it with what find returns;
// the comparison works across the two pointer types because both refer to one object.
std::shared_ptr<const ser::SerializerBase> fruit(const std::string& tag, const std::type_info& type) {
  return std::make_shared<StubSerializer<FruitAPI>>(tag, type);
}

// Checks the whole message, not just the exception class: std::invalid_argument is also a
// std::logic_error and would be caught here, so only the text tells the refusals apart. Any
// exception outside that family leaves this function and fails the calling test.
template <class F>
void expectLogicError(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const std::logic_error& e) {
    EXPECT_EQ(text, e.what());
  }
}

TEST(RegistryTest, FindsSerializersByTagAndExactType) {
  ser::Registry registry;
  const auto apple = fruit("apple", typeid(Apple));
  registry.insert(apple);
  registry.insert(std::make_shared<StubSerializer<OtherAPI>>("pear", typeid(Pear)));

  EXPECT_TRUE(registry.exists("apple"));
  EXPECT_TRUE(registry.exists(typeid(Apple)));
  EXPECT_FALSE(registry.exists("plum"));
  EXPECT_FALSE(registry.exists(typeid(Plum)));
  EXPECT_EQ(apple, registry.find<FruitAPI>("apple"));
  EXPECT_EQ(apple, registry.find<FruitAPI>(typeid(Apple)));
  // Asking for the common base succeeds whichever interface the serializer implements.
  EXPECT_EQ(apple, registry.find<ser::SerializerBase>("apple"));
  EXPECT_EQ("pear", registry.find<OtherAPI>(typeid(Pear))->tag());
  EXPECT_EQ(std::make_pair(1u, 0u), registry.find<OtherAPI>("pear")->wireVersion());

  // Missing entries and serializers of another interface give empty pointers, never exceptions.
  EXPECT_EQ(nullptr, registry.find<FruitAPI>("plum"));
  EXPECT_EQ(nullptr, registry.find<FruitAPI>(typeid(Plum)));
  // The tag is present here, so the null comes from the failed conversion and not from a missing
  // key; the next line does the same by type.
  EXPECT_EQ(nullptr, registry.find<OtherAPI>("apple"));
  EXPECT_EQ(nullptr, registry.find<FruitAPI>(typeid(Pear)));
}

// A serializer of a class derived from another serializer class.
class RipeSerializer : public StubSerializer<FruitAPI> {
 public:
  using StubSerializer<FruitAPI>::StubSerializer;
};

// Each lookup converts to the type asked for: straight to the interface or the serializer's own
// class, through dynamic_cast to any other base; a class the serializer is not gives null.
TEST(RegistryTest, FindConvertsToEveryClassTheSerializerIsAndNoOther) {
  ser::Registry registry;
  const auto apple = std::make_shared<RipeSerializer>("apple", typeid(Apple));
  registry.insert(apple);
  // The interface reported is the API at the root of the stub, although the object is two classes
  // further down.
  EXPECT_EQ(&typeid(FruitAPI), apple->interfaceType());

  EXPECT_EQ(apple, registry.find<FruitAPI>(typeid(Apple)));
  EXPECT_EQ(apple, registry.find<RipeSerializer>(typeid(Apple)));
  // This class lies between the interface and the object's own class, so it matches neither of the
  // direct conversions.
  EXPECT_EQ(apple, registry.find<StubSerializer<FruitAPI>>(typeid(Apple)));
  EXPECT_EQ(apple, registry.find<StubSerializer<FruitAPI>>("apple"));
  EXPECT_EQ(apple, registry.find<ser::SerializerBase>(typeid(Apple)));
  EXPECT_EQ(nullptr, registry.find<OtherAPI>(typeid(Apple)));
  // Two instances of one template with different arguments are unrelated classes, so sharing the
  // name StubSerializer does not help.
  EXPECT_EQ(nullptr, registry.find<StubSerializer<OtherAPI>>("apple"));

  // A copy keeps finding it by type.
  const ser::Registry copy(registry);
  EXPECT_EQ(apple, copy.find<RipeSerializer>(typeid(Apple)));
}

// An insert has to enter two keys, and either may be the one that collides. The cases cover a
// clash on the tag alone, on the type alone and on both, so that a half-finished insert shows
// whichever key is entered first.
TEST(RegistryTest, RefusedInsertsLeaveTheRegistryUnchanged) {
  struct Case {
    const char* what;
    std::string tag;
    const std::type_info* type;
  };
  const Case cases[] = {
      {"known tag, new type", "apple", &typeid(Plum)},
      {"new tag, known type", "plum", &typeid(Apple)},
      {"known tag and type", "apple", &typeid(Apple)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ser::Registry registry;
    const auto apple = fruit("apple", typeid(Apple));
    registry.insert(apple);

    expectLogicError([&] { registry.insert(fruit(c.tag, *c.type)); }, "Serializer registered twice.");

    EXPECT_EQ(1u, registry.size());
    // With tag "apple" and type Plum, a leftover would show under the type; with tag "plum" and
    // type Apple, under the tag. Both are checked in every case.
    EXPECT_FALSE(registry.exists("plum"));
    EXPECT_FALSE(registry.exists(typeid(Plum)));
    // Pointer equality also rules out that the refused serializer replaced the first one.
    EXPECT_EQ(apple, registry.find<FruitAPI>("apple"));
    EXPECT_EQ(apple, registry.find<FruitAPI>(typeid(Apple)));

    // The slot given back is reused consistently by the next insert.
    const auto plum = fruit("plum", typeid(Plum));
    // This would throw as a duplicate if the refused insert had left its new tag or type behind.
    registry.insert(plum);
    EXPECT_EQ(plum, registry.find<FruitAPI>("plum"));
    EXPECT_EQ(plum, registry.find<FruitAPI>(typeid(Plum)));
    EXPECT_EQ(apple, registry.find<FruitAPI>("apple"));
  }
}

TEST(RegistryTest, NullSerializerIsRefused) {
  ser::Registry registry;
  EXPECT_THROW(registry.insert(nullptr), std::invalid_argument);
  EXPECT_EQ(0u, registry.size());
}

TEST(RegistryTest, ClosedRegistryRefusesSerializersButRecordsProtocols) {
  ser::Registry registry;
  registry.insert(fruit("apple", typeid(Apple)));
  registry.close();
  EXPECT_TRUE(registry.isClosed());

  expectLogicError([&] { registry.insert(fruit("plum", typeid(Plum))); },
                   "Updates to closed serializer registry not supported.");
  EXPECT_FALSE(registry.exists("plum"));
  EXPECT_EQ(1u, registry.size());

  // Closing freezes only the serializers; protocol versions can still be recorded afterwards.
  registry.setInstalledProtocol("Session", {1, 0});
  EXPECT_EQ(std::make_pair(1u, 0u), registry.installedProtocol("Session"));

  const ser::Registry copy(registry);
  EXPECT_TRUE(copy.isClosed());
}

TEST(RegistryTest, ProtocolInstalledOnceKeepsItsFirstVersion) {
  ser::Registry registry;
  // A protocol that was never installed is reported by this version pair instead of by an
  // exception.
  EXPECT_EQ(std::make_pair(65535u, 65535u), registry.installedProtocol("Session"));
  EXPECT_EQ(ser::Registry::notInstalledVersion, registry.installedProtocol(""));

  registry.setInstalledProtocol("Session", {1, 0});
  // The second version differs from the first, so an overwrite before the throw would show in the
  // next check.
  expectLogicError([&] { registry.setInstalledProtocol("Session", {2, 3}); }, "message protocol installed twice");
  EXPECT_EQ(std::make_pair(1u, 0u), registry.installedProtocol("Session"));
}

TEST(RegistryTest, CopiesShareSerializersAndNeverWriteBack) {
  ser::Registry original;
  const auto apple = fruit("apple", typeid(Apple));
  original.insert(apple);
  original.setInstalledProtocol("Fruit", {1, 2});

  ser::Registry copy(original);
  EXPECT_EQ(apple, copy.find<FruitAPI>("apple"));  // the same object, not a clone
  EXPECT_EQ(std::make_pair(1u, 2u), copy.installedProtocol("Fruit"));

  // From here only the copy is changed: a serializer, a protocol and the closed flag, each of
  // which is then checked to be absent from the original.
  copy.insert(fruit("plum", typeid(Plum)));
  copy.setInstalledProtocol("Stone", {3, 0});
  copy.close();
  EXPECT_TRUE(copy.exists("plum"));

  EXPECT_FALSE(original.exists("plum"));
  EXPECT_FALSE(original.exists(typeid(Plum)));
  EXPECT_EQ(1u, original.size());
  EXPECT_EQ(ser::Registry::notInstalledVersion, original.installedProtocol("Stone"));
  EXPECT_FALSE(original.isClosed());
  // Would throw if closing the copy had closed the original too; the line after checks the
  // opposite direction.
  original.insert(fruit("pear", typeid(Pear)));  // still open
  EXPECT_FALSE(copy.exists("pear"));
}

TEST(RegistryTest, MoveTakesEverythingOver) {
  ser::Registry source;
  const auto apple = fruit("apple", typeid(Apple));
  source.insert(apple);
  source.setInstalledProtocol("Fruit", {1, 0});
  // Closed before the move, so that the flag has to travel along with the entries and protocols.
  source.close();

  const ser::Registry moved(std::move(source));
  EXPECT_TRUE(moved.isClosed());
  EXPECT_EQ(apple, moved.find<FruitAPI>(typeid(Apple)));
  EXPECT_EQ(apple, moved.find<FruitAPI>("apple"));
  EXPECT_EQ(std::make_pair(1u, 0u), moved.installedProtocol("Fruit"));
}

// Many serializers: lookups whose quick slot is taken by another entry still find theirs, in the
// registry, in a copy grown further, and never in a registry moved from.
template <int N>
struct Numbered {};

// Makes one serializer per number, each with its own type Numbered<N> and a tag padded by N % 5
// letters, so tags differ in length as well as in digits: 3 gives "t3xxx", 10 gives "t10" and 14
// gives "t14xxxx". The type_info pointers stay valid because such objects live until the program
// ends.
template <int... N>
std::vector<std::pair<std::shared_ptr<const ser::SerializerBase>, const std::type_info*>> numbered(
    std::integer_sequence<int, N...>) {
  return {{fruit("t" + std::to_string(N) + std::string(static_cast<std::size_t>(N % 5), 'x'), typeid(Numbered<N>)),
           &typeid(Numbered<N>)}...};
}

TEST(RegistryTest, EverySerializerIsFoundAmongMany) {
  const auto all = numbered(std::make_integer_sequence<int, 70>());
  ser::Registry registry;
  for (std::size_t i = 0; i < 40; ++i) registry.insert(all[i].first);
  // Copied at 40 entries and then grown to 70, so the copy must find old and new entries alike
  // while the original still answers null for numbers 40 to 69.
  ser::Registry copy(registry);
  for (std::size_t i = 40; i < all.size(); ++i) copy.insert(all[i].first);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [serializer, type] = all[i];
    EXPECT_EQ(serializer, copy.find<FruitAPI>(serializer->tag())) << serializer->tag();
    EXPECT_EQ(serializer, copy.find<FruitAPI>(*type)) << serializer->tag();
    const bool inOriginal = i < 40;
    EXPECT_EQ(inOriginal ? serializer : nullptr, registry.find<FruitAPI>(serializer->tag())) << serializer->tag();
    EXPECT_EQ(inOriginal ? serializer : nullptr, registry.find<FruitAPI>(*type)) << serializer->tag();
  }
  // Number 1 has the tag "t1x", so this unknown tag begins like a real one and must not match on
  // that part.
  EXPECT_FALSE(copy.find<FruitAPI>("t1x1"));
  EXPECT_FALSE(copy.find<FruitAPI>(""));

  const ser::Registry moved(std::move(copy));
  // Entry 3 was inherited from the original registry; it must be found in the new owner and by
  // neither key in the source.
  EXPECT_EQ(all[3].first, moved.find<FruitAPI>(*all[3].second));
  EXPECT_FALSE(copy.find<FruitAPI>(*all[3].second));  // NOLINT(bugprone-use-after-move): left empty
  EXPECT_FALSE(copy.find<FruitAPI>(all[3].first->tag()));
}

}  // namespace
