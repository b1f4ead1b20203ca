#pragma once
// Levels of the diagnostic logger. Each level is one bit, so a channel's setting is a mask.
//
// Thread safety: constants and a pure function.

namespace foundation::log::level {

inline constexpr unsigned error = 1;    ///< failures
inline constexpr unsigned warning = 2;  ///< suspicious but survivable
inline constexpr unsigned info = 4;     ///< notable events (a session connected, ended)
inline constexpr unsigned trace = 8;    ///< routine traces of operations
inline constexpr unsigned debug = 16;   ///< details for debugging
inline constexpr unsigned scope = 32;   ///< entry and exit of function scopes
inline constexpr unsigned all = 63;
inline constexpr unsigned none = 0;

/// "error", "warning", "info", "trace", "debug", "scope" for a single level bit; "level" otherwise.
const char* name(unsigned level);

}  // namespace foundation::log::level
