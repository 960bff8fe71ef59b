// The HTTP/1.x request parser: push style and incremental. The session feeds
// it bytes as they arrive; each call takes what it can, says how many bytes it
// took and what they completed: the head, a piece of the body, the whole
// message, or a refusal with the status to answer it with.
//
// Work is bounded per byte: every byte is looked at once, and an unfinished
// line is never scanned again from its start. Memory is bounded too: the head
// being parsed (at most `maxHead` bytes of it, kept as the fields it makes)
// and a little state. Body bytes are handed out as views of the caller's
// input, never copied; chunk-size lines and trailer fields are checked as
// their bytes go by and dropped, so nothing of them is held.
//
// What it accepts (refusals are 400 unless said otherwise):
//  - Empty lines before the request line are skipped.
//  - Request line: token SP target SP "HTTP/" DIGIT "." DIGIT CRLF. The target
//    holds no control byte, space or DEL. Major version 1 only (another one,
//    in a request line that is otherwise well-formed: 505); minor versions
//    above 1 are served as 1.1.
//  - The target is "*", origin form ("/..."), authority form (CONNECT) or
//    absolute form ("scheme://authority/..."); in the path every "%" starts
//    an escape of two hex digits.
//  - Field lines: token ":" OWS value OWS CRLF; the value holds no control
//    byte but HTAB. Lines end in CRLF. Obsolete line folding is refused. No
//    limit per field: the whole head, request line to empty line, may hold
//    `maxHead` bytes; past that: 431.
//  - Host: at most one, required from HTTP/1.1 on, made of the bytes a host
//    name, address and port may hold. An absolute-form target's authority
//    takes its place.
//  - Framing: Content-Length (a list of equal decimal values; repeated fields
//    must agree) or one Transfer-Encoding field of exactly "chunked", never
//    both. No framing: no body.
//  - Connection: a list of tokens. HTTP/1.1 keeps the connection unless
//    "close" is among them; HTTP/1.0 only with "keep-alive" and without
//    "close" or a Transfer-Encoding.
//  - Chunked bodies: hex sizes (a size past 64 bits: 400), extensions as
//    RFC 9112 writes them, each chunk-size line within `maxChunkLine` bytes;
//    the trailer section's fields are checked like header fields (and may not
//    be Content-Length or Transfer-Encoding), bounded by `maxTrailer`, and
//    dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace lib::http {

struct H1Limits {
  // The head: request line, field lines, the empty line, every line end
  // counted. 431 beyond it.
  size_t maxHead = (1u << 20) + 4096;
  // One chunk-size line: size, extensions and line end. 400 beyond it.
  size_t maxChunkLine = 4096;
  // The trailer section after the last chunk, its empty line included.
  size_t maxTrailer = (1u << 20) + 4096;
};

// The head of a request, filled by the parser; complete once it reported
// kHead.
struct RequestHead {
  enum class Expect { kNone, kContinue, kOther };
  enum class Framing { kNone, kLength, kChunked };

  std::string method;    // as sent, case kept
  std::string target;    // the request-target as sent
  std::string path;      // of the target, still percent-encoded ("*" for "*")
  std::string rawQuery;  // after the first '?', without it
  // The absolute- or authority-form target's authority, else the Host field
  // (empty when neither).
  std::string host;
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;  // every field line, in arrival order
  bool keepAlive = true;
  // The first Expect field: "100-continue" (any case) or something else.
  Expect expect = Expect::kNone;
  Framing framing = Framing::kNone;
  uint64_t contentLength = 0;  // with kLength

  // Moves method, target, path, query, host, version and headers into `r`.
  void moveTo(Request& r);
};

class H1Parser {
 public:
  enum class Event {
    kNeedMore,  // all input taken; more is needed
    kHead,      // the head is complete (head()); done() if it has no body
    kBody,      // body bytes in Step::body; done() once they were the last
    kDone,      // the message is complete (after the chunked body's trailer)
    kError,     // the request is refused with Step::status
  };
  struct Step {
    Event event = Event::kNeedMore;
    size_t consumed = 0;    // bytes of the input taken
    std::string_view body;  // kBody: a view of the input
    int status = 0;         // kError: 400, 431 or 505
  };
  // What the end of the input means.
  enum class End {
    kIdle,       // no byte of a message came (or only empty lines)
    kComplete,   // the message was complete
    kTruncated,  // the input ended inside a message
  };

  explicit H1Parser(H1Limits limits = {});

  // Parses from the start of `in` up to the next event and says how many
  // bytes it took; the caller drops them and calls again with the rest (and
  // with more, once it has it). kNeedMore takes every byte. Once done or
  // refused, takes nothing and repeats the event. A kBody step holds at
  // most `maxBody` bytes (at least one), the rest of the body being left in
  // the input for later calls.
  Step feed(std::string_view in, uint64_t maxBody = UINT64_MAX);

  // Ready for the next message on the connection.
  void reset();

  End atEnd() const;

  bool headDone() const { return state_ >= kBodyStates; }
  bool done() const { return state_ == kDone; }
  bool failed() const { return state_ == kFailed; }
  // Why the request was refused, for diagnostics ("bad chunk size", ...).
  std::string_view fault() const { return fault_; }

  RequestHead& head() { return head_; }
  const RequestHead& head() const { return head_; }

  // Body bytes still to come under Content-Length; none for other framing.
  std::optional<uint64_t> contentLengthRemaining() const;

 private:
  enum State : uint8_t {
    // The head.
    kStart, kStartLF, kMethod, kTarget, kVersion, kLineCR, kLineLF,
    kFieldStart, kName, kOWS, kValue, kFieldLF, kHeadLF,
    // The body.
    kBodyStates,
    kLengthBody = kBodyStates,
    kChunkSize0, kChunkSize, kExtAfter, kExtBWS, kExtSemi, kExtName, kExtNameBWS, kExtEq, kExtToken,
    kExtQuoted, kExtQPair, kChunkLF, kChunkData, kChunkCR, kChunkDataLF,
    kTrailerStart, kTrailerName, kTrailerValue, kTrailerLF, kTrailerEndLF,
    kDone, kFailed,
  };

  Step feedHead(std::string_view in);
  Step feedChunked(std::string_view in, uint64_t maxBody);
  Step fail(int status, const char* why, size_t consumed = 0);
  bool endRequestLine();
  bool commitField(std::string_view name, std::string_view value);
  bool endHead();
  bool trailerName();

  H1Limits limits_;
  State state_ = kStart;
  const char* fault_ = "";
  int status_ = 0;
  bool started_ = false;  // a byte of the request line came
  size_t headBytes_ = 0;

  RequestHead head_;
  // The field line being parsed when it spans inputs: its bytes so far.
  std::string carried_;
  bool spilled_ = false;  // the current field line began in an earlier input
  // Offsets into the field line: its ':' and where its value starts and ends.
  size_t colonAt_ = 0;
  size_t valueAt_ = 0;
  size_t valueEnd_ = 0;
  uint8_t versionBytes_ = 0;  // of "HTTP/x.y" seen
  bool targetHost_ = false;  // the target named the host
  int hostFields_ = 0;
  int lengthFields_ = 0;
  int codingFields_ = 0;
  bool chunked_ = false;
  bool close_ = false;
  bool keepAliveToken_ = false;

  uint64_t remaining_ = 0;  // of the Content-Length body or the chunk
  size_t lineBytes_ = 0;    // of the chunk-size line
  size_t trailerBytes_ = 0;
  // The trailer field's name, lower case, as far as the check needs it.
  char trailerName_[18] = {};
  uint8_t trailerNameLen_ = 0;
  // A Connection trailer's token list: 0 before a token, 1 in one, 2 after
  // one, -1 once it is bad.
  int8_t listState_ = 0;
  bool trailerList_ = false;
  bool trailerFields_ = false;  // a trailer field line came
};

// Whether every '%' in `path` is followed by two hex digits.
bool validPercentEscapes(std::string_view path);

}  // namespace lib::http
