/*
 * Cuts the host list's body into parts that can each be built alone from one shared snapshot. The
 * constructor fixes how many hosts a part holds; makePart() turns a part number into a range of
 * hosts, and next() walks the same parts in order. A caller needs to check writable() first,
 * because a host without a text would leave a bare separator in the array.
 */
#include "korvane/list_stream.h"

#include <algorithm>
#include <string_view>

namespace korvane {

namespace {

constexpr std::string_view kOpening = "{\n  \"hosts\": [";
constexpr std::string_view kClosing = "\n  ]\n}\n";
constexpr std::string_view kEmpty = "{\n  \"hosts\": []\n}\n";

}  // namespace

ListSource::ListSource(std::shared_ptr<const Snapshot> snap, size_t hostsPerPart)
    : snap_(std::move(snap)), textBytes_(snap_->textBytes), writable_(snap_->unwritable == 0) {
  const size_t n = snap_->hosts.size();
  if (hostsPerPart == 0) {
    const size_t average = n == 0 ? 1 : std::max<size_t>(1, textBytes_ / n);
    // Hosts averaging 2000 bytes give 65536 / 2000 = 32 a part.
    hostsPerPart = std::max<size_t>(1, kPartBytes / average);
  }
  perPart_ = hostsPerPart;
  // Rounds up: 10 hosts at 4 a part make 3 parts, the last with 2.
  parts_ = n == 0 ? 1 : (n + perPart_ - 1) / perPart_;
}

void ListSource::appendElement(std::string& out, size_t i) const {
  out.append(i == 0 ? "\n    " : ",\n    ");
  const HostEntry& e = *snap_->hosts[i];
  if (e.text) ListBody::appendElement(out, e);  // writable() said so first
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
