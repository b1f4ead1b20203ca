#pragma once
// Writes JSON text straight into a string, member by member, without building values first; the
// text is exactly what serialize() writes for the same values (see Writer.hpp). Members are
// written in the order given: a caller whose text must match serialize(Object) gives the keys
// in ascending order, as the map holds them.
//
// The writer refers to the string it appends to (the caller owns it) and checks no structure:
// keys belong inside objects only, and every begin needs its end.
//
// Thread safety: a writer is used by one thread at a time.

#include <string>
#include <string_view>

namespace foundation::json {

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void beginObject() { privateOpen('{'); }
  void endObject() { privateClose('}'); }
  void beginArray() { privateOpen('['); }
  void endArray() { privateClose(']'); }

  /// The member's key and colon; its value is written next.
  void key(std::string_view name);

  void value(std::string_view text);
  void value(double number);

  /// key(name) then value(text or number).
  void member(std::string_view name, std::string_view text) {
    key(name);
    value(text);
  }
  void member(std::string_view name, double number) {
    key(name);
    value(number);
  }

 private:
  void privateSeparate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void privateOpen(char bracket) {
    privateSeparate();
    out_.push_back(bracket);
    first_ = true;
  }
  void privateClose(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }

  std::string& out_;
  // Nothing written yet in the innermost object or array (or right after a key): no comma.
  bool first_ = true;
};

}  // namespace foundation::json
