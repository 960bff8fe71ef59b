// Compressed answers: whether a request accepts gzip, and gzip members made
// of pieces compressed apart (with zlib's deflate).
//
// A large answer is compressed in pieces of some tens of KB, several at a
// time on different threads. Each piece is a stand-alone stretch of one raw
// deflate stream: compressed with a fresh state, and ended on a byte boundary
// by a sync flush, except the last one, which ends the stream. Their
// concatenation between gzipHeader() and a trailer holding the combined
// CRC-32 is one gzip member that any inflater reads in one go. Pieces
// compressed apart lose only the matches that would have reached back into
// the piece before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace lib::http {

// Answers whose body is larger than this go out gzip-encoded to a client
// that accepts it; smaller ones gain too little for the work.
inline constexpr size_t kCompressAbove = 4096;

// Whether an answer to a request with these header fields may be
// gzip-encoded: the Accept-Encoding fields (all of them, as one list) give
// gzip (or x-gzip, or else "*") a q-value above 0, and not below the one
// they give identity when they name it (or "*"). Coding names and the "q"
// parameter are matched without regard to case; an element whose q-value is
// malformed is ignored. Without any Accept-Encoding field: false.
bool acceptsGzip(const Headers& request);

namespace gzip {

// The ten bytes that open a gzip member: deflate, no name, no time, no
// flags, operating system unknown.
std::string_view header();

// Compresses `raw` as one piece of a raw deflate stream and appends it to
// `out`. A piece that is not `last` ends on a byte boundary, so the next
// piece, compressed apart, follows it directly; the `last` one ends the
// stream (it may be empty). `before`, when given, is what precedes `raw` in
// the stream (its last kWindow bytes are used): the piece may then refer
// back into it, as one compressed in one go would. Safe from any thread
// (each keeps its own compressor). Throws std::bad_alloc when zlib has no
// memory.
void deflatePiece(std::string_view raw, bool last, std::string& out, std::string_view before = {});

// How far back a deflate stream refers: what of the bytes before a piece
// helps compress it.
inline constexpr size_t kWindow = 32 * 1024;

// The CRC-32 of `data` continued from `crc`.
uint32_t crc32(std::string_view data, uint32_t crc = 0);
// The CRC-32 of A followed by B, from CRC-32(A), CRC-32(B) and B's length.
uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

// Appends the eight bytes that close a gzip member: the CRC-32 of the
// uncompressed bytes and their count modulo 2^32, both little-endian.
void appendTrailer(std::string& out, uint32_t crc, uint64_t length);

// At most how many times smaller than its input a deflate stream can be;
// a body of n bytes compresses to more than n / kMaxRatio bytes.
inline constexpr size_t kMaxRatio = 1032;

}  // namespace gzip
}  // namespace lib::http
