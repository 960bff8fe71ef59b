// Writes an inventory file of N fully populated hosts for load tests:
//   gen_inventory_tool <path> <count> [<now>]
// Serials are "bench" followed by a zero-padded index; half the hosts are
// online. The hosts' times count back from <now> (an RFC 3339 time; default
// the current time), so a fixed <now> gives the same file every time. The
// file is written a host at a time, in the form the service writes it.
// Prints the serial of the first host.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fleet_hosts.h"
#include "lib/fs.h"
#include "lib/json/writer.h"

using namespace korvane;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <path> <count> [<now, RFC 3339>]\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  Timestamp now = Timestamp::now();
  if (argc == 4) {
    auto t = lib::parseRFC3339(argv[3]);
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      return 2;
    }
    now = *t;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // The file's layout: each member two spaces deep, as the store writes it.
  std::string piece = count > 0 ? "{\n" : "{}";
  for (int i = 0; i < count; ++i) {
    const Host h = bench::fleetHost(i, now);
    auto text = encodeHost(h);
    if (!text) {
      std::fprintf(stderr, "encode: %s\n", text.error().message().c_str());
      return 1;
    }
    piece.append(i == 0 ? "  " : ",\n  ");
    lib::json::appendQuoted(piece, h.Identity.CertSerial);
    piece.append(": ");
    lib::json::appendIndented(piece, *text, 2);
    if (i + 1 == count) piece.append("\n}");
    if (piece.size() >= (1 << 20) || i + 1 == count) {
      if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
        std::perror(argv[1]);
        return 1;
      }
      piece.clear();
    }
  }
  if (count <= 0 && std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
    std::perror(argv[1]);
    return 1;
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  if (count > 0) std::printf("%s\n", bench::fleetHost(0, now).Identity.CertSerial.c_str());
  return 0;
}
