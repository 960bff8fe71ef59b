// The process logger: one line per message on standard error, prefixed with
// the UTC date and time as "YYYY/MM/DD HH:MM:SS ". A newline is added only
// when the message lacks one. Safe to call from any thread; each message is
// written with a single write(2) so lines never interleave.
#pragma once

#include <string_view>

namespace lib {

void logLine(std::string_view message);

// printf-style convenience; the formatted text goes through logLine.
[[gnu::format(printf, 1, 2)]] void logf(const char* fmt, ...);

}  // namespace lib
