// The host list's body ({"hosts": [...]}) as a streamed answer body: the
// bytes ListBody makes from a snapshot's kept host texts (those writeJSON
// writes for List()), cut into parts of whole hosts that the server makes
// apart, several at once, as the client takes them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "korvane/store.h"
#include "lib/http/http.h"

namespace korvane {

class ListSource final : public lib::http::BodySource {
 public:
  // About how large a part is: as many whole hosts as fill it.
  static constexpr size_t kPartBytes = 64 * 1024;

  // `hostsPerPart` 0: as many as fill kPartBytes, from the hosts' average
  // text size.
  explicit ListSource(std::shared_ptr<const Snapshot> snap, size_t hostsPerPart = 0);

  // Whether every host has a text; writeJSON of a list holding one that
  // has none writes no body at all.
  bool writable() const { return writable_; }

  // Part i holds hosts [i * hostsPerPart, (i + 1) * hostsPerPart); the
  // first also the opening, the last the closing and the final newline.
  size_t parts() const override { return parts_; }
  void makePart(size_t i, std::string& out, std::string* before) const override;
  // The parts in order.
  bool next(std::string& out) override;
  // The hosts' texts together: at least what the body holds.
  size_t sizeHint() const override { return textBytes_; }

  // Appends host `i`'s element of the list's array: the separator before
  // it, then its text four spaces deeper, without its final newline.
  void appendElement(std::string& out, size_t i) const;

 private:
  std::shared_ptr<const Snapshot> snap_;
  size_t textBytes_ = 0;
  bool writable_ = true;
  size_t perPart_ = 1;
  size_t parts_ = 1;
  size_t next_ = 0;  // for next()
};

}  // namespace korvane
