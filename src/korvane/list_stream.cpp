#include "korvane/list_stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvane {

namespace {

constexpr std::string_view kOpening = "{\n  \"hosts\": [";
constexpr std::string_view kClosing = "\n  ]\n}\n";
constexpr std::string_view kEmpty = "{\n  \"hosts\": []\n}\n";

// Appends `text` with four spaces after every newline in it. The texts are
// the JSON writer's, whose strings hold no raw newline: each newline starts
// a line of the layout. Written straight into room made up front (at most
// five bytes for each of the text's), as lines are short.
void appendIndented(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size() * 5);
  char* o = out.data() + at;
  for (char c : text) {
    *o++ = c;
    if (c == '\n') {
      std::memcpy(o, "    ", 4);
      o += 4;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace

ListSource::ListSource(std::shared_ptr<const Snapshot> snap, size_t hostsPerPart) : snap_(std::move(snap)) {
  const size_t n = snap_->hosts.size();
  for (const auto& e : snap_->hosts) {
    if (e->text) textBytes_ += e->text->size();
    else writable_ = false;
  }
  if (hostsPerPart == 0) {
    const size_t average = n == 0 ? 1 : std::max<size_t>(1, textBytes_ / n);
    hostsPerPart = std::max<size_t>(1, kPartBytes / average);
  }
  perPart_ = hostsPerPart;
  parts_ = n == 0 ? 1 : (n + perPart_ - 1) / perPart_;
}

void ListSource::appendElement(std::string& out, size_t i) const {
  out.append(i == 0 ? "\n    " : ",\n    ");
  const auto& text = snap_->hosts[i]->text;
  if (!text) return;  // writable() said so first
  std::string_view t = *text;
  t.remove_suffix(1);  // the final newline
  appendIndented(out, t);
}

void ListSource::makePart(size_t i, std::string& out, std::string* before) const {
  const size_t n = snap_->hosts.size();
  if (n == 0) {
    out.append(kEmpty);
    if (before) before->clear();
    return;
  }
  const size_t begin = std::min(i * perPart_, n);
  const size_t end = std::min(begin + perPart_, n);
  if (before) {
    // What ends the part before: its last host.
    before->clear();
    if (begin > 0) appendElement(*before, begin - 1);
  }
  if (begin == 0) out.append(kOpening);
  for (size_t h = begin; h < end; ++h) appendElement(out, h);
  if (end == n) out.append(kClosing);
}

bool ListSource::next(std::string& out) {
  makePart(next_++, out, nullptr);
  return next_ < parts_;
}

}  // namespace korvane
