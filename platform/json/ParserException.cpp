/*
 * Turns an error position into line, column, excerpt and message text before the exception's base
 * is built. The public constructor gathers them in `privateMakeParts` and delegates to the private
 * one, because the base needs the finished text before any member exists.
 */
#include "platform/json/ParserException.hpp"

#include <algorithm>
#include <cstdio>

namespace foundation::json {

struct ParserException::Parts {
  std::string text;
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  std::string excerpt;
};

ParserException::ParserException(const char* begin, const char* errorPosition, const char* end, ParseResult code,
                                 const std::string& message)
    : ParserException(privateMakeParts(begin, errorPosition, end, code, message), code) {}

ParserException::ParserException(Parts&& parts, ParseResult code)
    : std::runtime_error(parts.text),
      code_(code),
      offset_(parts.offset),
      line_(parts.line),
      column_(parts.column),
      excerpt_(std::move(parts.excerpt)) {}

ParserException::Parts ParserException::privateMakeParts(const char* begin, const char* errorPosition, const char* end,
                                                         ParseResult code, const std::string& message) {
  Parts parts;
  parts.offset = static_cast<std::size_t>(errorPosition - begin);
  const char* lineStart = begin;
  for (const char* p = begin; p != errorPosition; ++p) {
    if (*p == '\n') {
      ++parts.line;
      lineStart = p + 1;
    }
  }
  parts.column = static_cast<std::size_t>(errorPosition - lineStart);
  // Serves both as the number of characters shown before the position and as the caret's indent:
  // column 200 gives 80, so the excerpt starts at column 120. Being at most the column, it cannot
  // reach into the previous line.
  const std::size_t caret = std::min(parts.column, maxExcerptSide);

  const char* const excerptBegin = errorPosition - caret;
  const std::size_t after = std::min(static_cast<std::size_t>(end - errorPosition), maxExcerptSide);
  // A position on a line feed or at the end of the text adds nothing after the caret.
  const char* const excerptEnd = std::find(errorPosition, errorPosition + after, '\n');
  parts.excerpt.assign(excerptBegin, excerptEnd);

  char codeText[16];
  std::snprintf(codeText, sizeof codeText, "%04d", static_cast<int>(code));
  std::string& text = parts.text;
  text.reserve(64 + message.size() + 2 * parts.excerpt.size());
  text.append("JSON ParserException (E").append(codeText).append("): ").append(message);
  text.append(" (Line ").append(std::to_string(parts.line));
  text.append(", Column ").append(std::to_string(parts.column)).append(")");
  text.append("\n\t").append(parts.excerpt);
  text.append("\n\t").append(caret, ' ').append("^");
  return parts;
}

}  // namespace foundation::json
