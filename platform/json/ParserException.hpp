#pragma once
// The exception that a reader of JSON text throws when the text cannot be used. Its text names
// the code, the message, the line and column of the error position and shows an excerpt of the
// line with a caret under the position:
//
//   JSON ParserException (E0019): unexpected end of text (Line 3, Column 7)
//   <tab><excerpt>
//   <tab>       ^
//
// Line counts from 1 (1 + line feeds before the position), column from 0 (characters since the
// last line feed). The excerpt starts min(column, 80) characters before the position and ends
// at the next line feed, 80 characters after the position or the end of the text, whichever
// comes first.
//
// Thread safety: an immutable value once built.

#include "platform/json/ParseResult.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace foundation::json {

class ParserException : public std::runtime_error {
 public:
  /// Longest part of the line shown before and after the error position.
  static constexpr std::size_t maxExcerptSide = 80;

  /// `begin` <= `errorPosition` <= `end` delimit the text and the error position in it.
  ParserException(const char* begin, const char* errorPosition, const char* end, ParseResult code,
                  const std::string& message);

  ParseResult code() const noexcept { return code_; }
  /// errorPosition - begin.
  std::size_t offset() const noexcept { return offset_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  const std::string& excerpt() const noexcept { return excerpt_; }

 private:
  struct Parts;
  static Parts privateMakeParts(const char* begin, const char* errorPosition, const char* end, ParseResult code,
                                const std::string& message);
  ParserException(Parts&& parts, ParseResult code);

  ParseResult code_;
  std::size_t offset_;
  std::size_t line_;
  std::size_t column_;
  std::string excerpt_;
};

}  // namespace foundation::json
