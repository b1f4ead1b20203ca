/*
 * Writes JSON by appending to a single output string, with no intermediate tree or buffer per
 * level. writeValue picks the form by kind and recurses through writeObject and writeArray, so
 * call depth grows with the nesting of the value. TextWriter's methods share the string and number
 * helpers, which keeps escaping and number forms the same on both routes.
 */
#include "platform/json/Writer.hpp"

#include "platform/json/TextWriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace foundation::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Taking the byte as unsigned matters: as a negative signed char, a UTF-8 byte from 0x80 up would
// pass the c < 0x20 test.
bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == 0x7F; }

void writeString(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!needsEscape(c)) continue;
    // Copies the pending plain bytes in one go, then restarts the run after the escaped byte. For
    // a"b this appends a, the escape follows, and b is left for the append after the loop.
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

template <class Number>
void writeNumber(Number n, std::string& out) {
  if constexpr (std::is_floating_point_v<Number>) {
    // std::to_chars would write nan or inf here, which no JSON parser has to accept.
    if (!std::isfinite(n)) {
      out.append("null");
      return;
    }
  }
  // The longest results fit easily: 24 characters for a double such as -2.2250738585072014e-308,
  // 20 for a 64-bit integer.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

void writeValue(const Value& value, std::string& out);

void writeObject(const Object& object, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : object) {
    if (!first) out.push_back(',');
    first = false;
    writeString(key, out);
    out.push_back(':');
    writeValue(member, out);
  }
  out.push_back('}');
}

void writeArray(const Array& array, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : array) {
    if (!first) out.push_back(',');
    first = false;
    writeValue(element, out);
  }
  out.push_back(']');
}

void writeValue(const Value& value, std::string& out) {
  const auto& v = value.variant();
  switch (value.kind()) {
    case Kind::undefined:
    case Kind::null: out.append("null"); break;
    case Kind::boolean: out.append(std::get<bool>(v) ? "true" : "false"); break;
    case Kind::real: writeNumber(std::get<double>(v), out); break;
    case Kind::int64: writeNumber(std::get<std::int64_t>(v), out); break;
    case Kind::uint64: writeNumber(std::get<std::uint64_t>(v), out); break;
    // Stays a float on purpose: 0.1f is written as 0.1, but widened to double it would become
    // 0.10000000149011612.
    case Kind::real32: writeNumber(std::get<float>(v), out); break;
    case Kind::string: writeString(std::get<std::string>(v), out); break;
    case Kind::object: writeObject(std::get<Object>(v), out); break;
    case Kind::array: writeArray(std::get<Array>(v), out); break;
  }
}

}  // namespace

std::string serialize(const Value& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

std::string serialize(const Object& object) {
  std::string out;
  writeObject(object, out);
  return out;
}

void serialize(const Value& value, std::string& out) { writeValue(value, out); }

// --- TextWriter ---

void TextWriter::key(std::string_view name) {
  privateSeparate();
  writeString(name, out_);
  out_.push_back(':');
  // The place after the colon counts as a first one again, since JSON allows no comma between a
  // key and its value.
  first_ = true;
}

void TextWriter::value(std::string_view text) {
  privateSeparate();
  writeString(text, out_);
}

void TextWriter::value(double number) {
  privateSeparate();
  writeNumber(number, out_);
}

}  // namespace foundation::json
