// The JSON writer: indented text (two spaces per level, no prefix, ": "
// between key and value, {} and [] for empty containers) with HTML-safe
// string escapes and shortest round-trip floats. The compact layout leaves
// out every space and newline, so the text is one line whatever the values
// hold (strings never carry a raw line break).
//
// Usage: call begin/end and value functions in document order. A value that
// cannot be written (a NaN or infinite float, a timestamp out of range) makes
// the whole write fail: finish() then returns that first error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/timestamp.h"

namespace lib::json {

// How the writer lays out its text.
enum class Layout { kIndented, kCompact };

class Writer {
 public:
  Writer() = default;
  explicit Writer(Layout layout) : compact_(layout == Layout::kCompact) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Starts an object member: writes the key; the next call writes its value.
  void key(std::string_view k);
  // key() for a key known to need no escapes (ASCII letters, digits, '_'),
  // which is copied without being scanned.
  void safeKey(std::string_view k);

  void string(std::string_view s);
  void number(double v);  // fails the write for NaN and infinities
  void integer(int64_t v);
  void boolean(bool b);
  void null();
  // Writes the RFC 3339 text of `t` as a string; fails the write when `t`
  // cannot be written (see appendRFC3339).
  void timestamp(const Timestamp& t);
  // Writes `text` as a value verbatim (already valid JSON at this position).
  void rawValue(std::string_view text);

  // Records `e` as the write's failure unless an earlier one is recorded.
  void fail(Error e);
  bool failed() const { return failed_; }

  // The finished text, or the first failure.
  Result<std::string> finish() &&;
  // The text so far (for callers that stream or append a suffix).
  std::string& buffer() { return out_; }

 private:
  void beforeValue();
  void newlineIndent();

  std::string out_;
  // One entry per open container: whether it has at least one element yet.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
  bool compact_ = false;
  bool failed_ = false;
  Error error_;
};

// Appends `s` as a quoted JSON string with the escapes the writer uses.
void appendQuoted(std::string& out, std::string_view s);
// Appends the shortest text that reads back to `v`; false for NaN/infinity.
bool appendNumber(std::string& out, double v);

// Appends `text`, a value as the writer lays it out, as it would be laid out
// `spaces` spaces deeper: every newline in it is followed by that many more
// spaces. The writer escapes every newline inside a string, so each newline
// of its text is layout and this is exact. The first line gets no spaces:
// it continues the line `out` ends with.
void appendIndented(std::string& out, std::string_view text, size_t spaces);

}  // namespace lib::json
