#include "korvane/list_stream.h"

#include <cstring>
#include <string_view>

namespace korvane {

namespace {

// Appends `text` with `indent` spaces after every newline in it. The texts
// are the JSON writer's, whose strings hold no raw newline: each newline
// starts a line of the layout.
void appendIndented(std::string& out, std::string_view text, size_t indent) {
  static constexpr char kSpaces[] = "                ";
  static_assert(sizeof kSpaces > 4);
  for (;;) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    if (nl == nullptr) {
      out.append(text);
      return;
    }
    const size_t line = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    out.append(text.data(), line);
    out.append(kSpaces, indent);
    text.remove_prefix(line);
  }
}

}  // namespace

ListPieces::ListPieces(std::shared_ptr<const Snapshot> snap) : snap_(std::move(snap)) {
  for (const auto& e : snap_->hosts) {
    if (e->text) textBytes_ += e->text->size();
    else writable_ = false;
  }
}

void ListPieces::next(std::string& out, size_t target) {
  if (closed_) return;
  const auto& hosts = snap_->hosts;
  out.reserve(out.size() + target + 16 * 1024);  // a piece's hosts, re-indented, rarely need more
  if (!opened_) {
    opened_ = true;
    if (hosts.empty()) {
      out.append("{\n  \"hosts\": []\n}\n");
      closed_ = true;
      return;
    }
    out.append("{\n  \"hosts\": [");
  }
  while (next_ < hosts.size() && out.size() < target) {
    const HostEntry& e = *hosts[next_];
    out.append(next_ == 0 ? "\n    " : ",\n    ");
    ++next_;
    if (!e.text) continue;  // writable() said so first
    std::string_view text = *e.text;
    text.remove_suffix(1);  // the final newline
    appendIndented(out, text, 4);
  }
  if (next_ == hosts.size()) {
    out.append("\n  ]\n}\n");
    closed_ = true;
  }
}

}  // namespace korvane
