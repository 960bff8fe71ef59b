// The host list's body ({"hosts": [...]}) made piece by piece from a
// snapshot's kept host texts, so that GET /api/hosts never holds the whole
// text: the bytes are those writeJSON writes for List(), each host's text
// re-indented on the way (two levels deeper), made as the client takes them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "korvane/store.h"
#include "lib/http/http.h"

namespace korvane {

// The pieces of the list body of a snapshot's hosts:
//
//   ListPieces body(store.Snap());
//   if (!body.writable()) ...  // a host that cannot be written: no body
//   while (!body.done()) { buf.clear(); body.next(buf); send(buf); }
class ListPieces {
 public:
  static constexpr size_t kPieceBytes = 64 * 1024;

  explicit ListPieces(std::shared_ptr<const Snapshot> snap);

  // Whether every host has a text; writeJSON of a list holding one that
  // has none writes no body at all.
  bool writable() const { return writable_; }
  // Whether the closing of the body has been handed out.
  bool done() const { return closed_; }
  // Appends the next piece to `out`: the opening before the first host,
  // then whole hosts until `out` holds at least `target` bytes, and the
  // closing (with the final newline) after the last.
  void next(std::string& out, size_t target = kPieceBytes);
  // The hosts' texts together: at least what the body holds.
  size_t textBytes() const { return textBytes_; }

 private:
  std::shared_ptr<const Snapshot> snap_;
  size_t next_ = 0;
  size_t textBytes_ = 0;
  bool writable_ = true;
  bool opened_ = false;
  bool closed_ = false;
};

// The list body as a streamed answer body.
class ListSource final : public lib::http::BodySource {
 public:
  explicit ListSource(std::shared_ptr<const Snapshot> snap) : pieces_(std::move(snap)) {}
  bool writable() const { return pieces_.writable(); }
  bool next(std::string& out) override {
    pieces_.next(out);
    return !pieces_.done();
  }
  size_t sizeHint() const override { return pieces_.textBytes(); }

 private:
  ListPieces pieces_;
};

}  // namespace korvane
