// Which Accept-Encoding fields let an answer be gzip-encoded, and gzip
// members made of pieces compressed apart: inflated in one go by zlib, they
// give back the pieces' bytes in order.
#include <zlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/http/compression.h"
#include "support/gunzip.h"

namespace {

using lib::http::Headers;
namespace gzip = lib::http::gzip;

using testsupport::gunzip;

// One gzip member of `pieces`, each compressed apart (against the bytes
// before it, with `refer`), as the server joins them: CRC-32s combined in
// order.
std::string member(const std::vector<std::string>& pieces, bool refer = false) {
  std::string out(gzip::header());
  uint32_t crc = 0;
  uint64_t total = 0;
  std::string before;
  for (size_t i = 0; i < pieces.size(); ++i) {
    gzip::deflatePiece(pieces[i], i + 1 == pieces.size(), out, refer ? before : std::string());
    before += pieces[i];
    crc = gzip::crc32Combine(crc, gzip::crc32(pieces[i]), pieces[i].size());
    total += pieces[i].size();
  }
  gzip::appendTrailer(out, crc, total);
  return out;
}

std::string jsonLike(size_t n, int seed) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "{\n  \"serial\": \"host" + std::to_string(seed * 100000 + i) + "\",\n  \"online\": " +
         (i % 3 ? "true" : "false") + "\n}\n";
  }
  s.resize(n);
  return s;
}

TEST(AcceptsGzip, FollowsTheQValuesOfGzipIdentityAndAny) {
  struct Case {
    std::vector<std::string> fields;  // Accept-Encoding values, one field each
    bool gzip;
  };
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"deflate, gzip, br"}, true},
      {{"br"}, false},
      {{"deflate", "gzip"}, true},  // several fields make one list
      {{" gzip ; q=0.5 "}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0.000"}, false},
      {{"gzip;Q=0"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;q=1.000"}, true},
      {{"gzip;q=1.5"}, false},   // malformed: the element is left out
      {{"gzip;q=abc"}, false},
      {{"gzip;q=0.1234"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},  // named beats "*"
      {{"*;q=0, gzip"}, true},
      {{"identity"}, false},
      {{"identity;q=0"}, false},     // nothing acceptable but identity's refusal: identity it is
      {{"gzip, identity;q=0"}, true},
      {{"gzip;q=0.5, identity"}, false},  // the client prefers identity
      {{"gzip;q=0.5, *"}, false},         // and "*" speaks for identity too
      {{"gzip, identity;q=0.5"}, true},
      {{"gzip;q=0.5, identity;q=0.5"}, true},
      {{"gzip;level=9;q=0.8"}, true},  // other parameters are ignored
      {{",,gzip,,"}, true},
  };
  for (const Case& c : cases) {
    Headers h;
    std::string shown;
    for (const auto& v : c.fields) {
      h.add("Accept-Encoding", v);
      shown += "[" + v + "]";
    }
    EXPECT_EQ(lib::http::acceptsGzip(h), c.gzip) << shown;
  }
  Headers other;
  other.add("Accept", "gzip");
  EXPECT_FALSE(lib::http::acceptsGzip(other));
}

TEST(GzipPieces, CompressedApartTheyInflateAsOneMember) {
  const std::vector<std::vector<std::string>> bodies = {
      {""},                                                          // an empty body
      {"x"},                                                         // one byte
      {jsonLike(70000, 1)},                                          // one piece
      {jsonLike(65536, 1), jsonLike(65536, 2), jsonLike(1000, 3)},  // several
      {jsonLike(40000, 1), "", jsonLike(40000, 2), ""},              // empty pieces, the last one too
      {std::string(300000, 'a'), jsonLike(5, 4)},                    // highly compressible
  };
  for (const auto& pieces : bodies) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    for (bool refer : {false, true}) {
      SCOPED_TRACE(std::to_string(pieces.size()) + " pieces, " + std::to_string(whole.size()) + " bytes" +
                   (refer ? ", each against the bytes before" : ""));
      std::string gz = member(pieces, refer);
      auto back = gunzip(gz);
      ASSERT_TRUE(back.has_value()) << "not one well-formed gzip member";
      EXPECT_EQ(*back, whole);
    }
  }
}

TEST(GzipPieces, PiecesThatReferBackLoseLittleAgainstOneGo) {
  // Hosts alike but for their serials: a piece compressed against the one
  // before finds its first host there, as one stream would.
  std::string whole = jsonLike(1 << 20, 7);
  std::vector<std::string> pieces;
  for (size_t at = 0; at < whole.size(); at += 65536) pieces.push_back(whole.substr(at, 65536));
  const size_t once = member({whole}).size();
  const size_t apart = member(pieces, true).size();
  EXPECT_LT(apart, once + pieces.size() * 64) << "one go " << once << ", apart " << apart;
}

TEST(GzipPieces, AWrongCRCOrLengthIsCaughtByTheInflater) {
  // The trailer is what ties the pieces together: a member whose pieces are
  // joined in another order than their CRCs were combined fails to inflate.
  std::vector<std::string> pieces = {jsonLike(30000, 1), jsonLike(30000, 2)};
  std::string out(gzip::header());
  gzip::deflatePiece(pieces[1], false, out);
  gzip::deflatePiece(pieces[0], true, out);
  uint32_t crc = gzip::crc32Combine(gzip::crc32(pieces[0]), gzip::crc32(pieces[1]), pieces[1].size());
  gzip::appendTrailer(out, crc, 60000);
  EXPECT_FALSE(gunzip(out).has_value());
}

}  // namespace
