// The HTTP/1.x request parser: what it accepts and refuses, side by side with
// the rules the server applied before (Beast's parser plus the session's
// checks); the head limit with no limit per field; chunk-size lines and
// trailers bounded and dropped; body bytes handed out as views; feeding in
// any pieces gives the same result as feeding at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/h1_parser.h"
#include "support/h1_reference.h"

namespace {

using lib::http::H1Limits;
using lib::http::H1Parser;
using lib::http::RequestHead;
using Event = H1Parser::Event;
using h1ref::Outcome;
using namespace std::string_literals;

// A complete request without a body, so the message ends at its blank line. Tests append it to
// another message to see that the first one stops where it should and leaves these bytes alone.
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// Adds the blank line but no line ends inside `headers`, so each field passed in brings its own
// CRLF. The body length is not computed, which lets a test declare 10 bytes and send 5, or send
// two framings that contradict each other.
std::string post(std::string_view headers, std::string_view body) {
  return "POST /p HTTP/1.1\r\nHost: a\r\n" + std::string(headers) + "\r\n" + std::string(body);
}
// `body` is raw chunk text: the caller writes the size lines, the CRLF after each chunk and the
// last chunk. With an empty body the result is just the head, ready for a test that feeds the rest
// by hand.
std::string chunkedPost(std::string_view body, std::string_view extra = "") {
  return post("Transfer-Encoding: chunked\r\n" + std::string(extra), body);
}

// Ours, fed at once, byte by byte and in pieces of 7, must come to the same
// outcome every way.
Outcome oursEveryWay(std::string_view in, H1Limits limits = {}) {
  Outcome whole = h1ref::ours(in, limits);
  // Pieces of 1 put a cut between every two bytes, CR and LF included; pieces of 7 deliver several
  // bytes per feed with cuts that drift across names, values and size lines.
  for (size_t piece : {1, 7}) {
    Outcome cut = h1ref::ours(in, limits, piece);
    // The fault text is compared beside the outcome itself, so a refusal must also give the same
    // reason however the input was cut.
    EXPECT_TRUE(cut == whole && cut.fault == whole.fault)
        << "in pieces of " << piece << ": " << h1ref::describe(cut) << "\nat once: " << h1ref::describe(whole);
  }
  // Callers check the run fed at once; the comparisons above carry their checks over to the runs
  // in pieces.
  return whole;
}

// --- Side by side with the rules before ---

struct Agreement {
  const char* what;
  // A std::string rather than a C string, so that a NUL byte in a request (the rows built with the
  // s suffix) does not end the text early.
  std::string text;
  int status;  // ours and Beast's: 0 served (or waiting for more)
};

// Requests both sides must treat the same way, field for field and byte for
// byte; none may need one of the chosen differences to agree.
TEST(HTTPParserDifferential, AgreesWithTheRulesBefore) {
  // Several rows sit on either side of an edge. Length 18446744073709551615 is 2^64 - 1 and is
  // served, one more is refused. Size 000000000000001F is 31, the number of data bytes that
  // follow. With size 2 and data abc, the c stands where the chunk's CR must be. In "body on a
  // GET" the length 2 takes ab, and the GET after it belongs to the next request.
  const Agreement cases[] = {
      // Heads that are served.
      {"minimal", kGet, 0},
      {"typical", "GET /api/hosts?x=1 HTTP/1.1\r\nHost: kiosk.example:9500\r\nUser-Agent: curl/7.88.1\r\n"
                  "Accept: */*\r\n\r\n", 0},
      {"method case kept", "get /info HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      {"absolute form", "GET http://example.com:8080/info?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", 0},
      {"absolute form, no path", "GET http://kiosk.example HTTP/1.1\r\nHost: k\r\n\r\n", 0},
      {"absolute form, empty authority", "GET http:///x HTTP/1.1\r\nHost: k\r\n\r\n", 0},
      {"authority form", "CONNECT kiosk.example:443 HTTP/1.1\r\nHost: kiosk.example:443\r\n\r\n", 0},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"escapes kept", "GET /a%2Fb/%7e?%zz HTTP/1.1\r\nHost: t\r\n\r\n", 0},
      {"odd target bytes", "GET //a\"b{|}\\^`/caf\xc3\xa9 HTTP/1.1\r\nHost: t\r\n\r\n", 0},
      {"value white space", "GET / HTTP/1.1\r\nHost: a\r\nX: \t a \t b\t \r\nY:\r\nZ:  \r\n\r\n", 0},
      {"value bytes above ASCII", "GET / HTTP/1.1\r\nHost: a\r\nX: caf\xc3\xa9 \xff\r\n\r\n", 0},
      {"fields in order", "GET / HTTP/1.1\r\nA: 1\r\nHost: a\r\nB: 2\r\n\r\n", 0},
      {"empty lines skipped", "\r\n\r\n" + kGet, 0},
      // Connection and Expect.
      {"close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 0},
      {"close among others", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, Close\r\n\r\n", 0},
      {"list with empty elements", "GET / HTTP/1.1\r\nHost: a\r\nConnection: , ,close,\r\n\r\n", 0},
      {"close in a second field", "GET / HTTP/1.1\r\nHost: a\r\nConnection: x\r\nConnection: close\r\n\r\n", 0},
      {"empty Connection", "GET / HTTP/1.1\r\nHost: a\r\nConnection:\r\n\r\n", 0},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0},
      {"1.0 upgrade", "GET / HTTP/1.0\r\nConnection: upgrade\r\n\r\n", 0},
      {"expect continue", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\nx", 0},
      {"expect other", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 0},
      {"first expect counts", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nExpect: x\r\n\r\n", 0},
      // Content-Length bodies.
      {"length", post("Content-Length: 5\r\n", "hello"), 0},
      {"length 0", post("Content-Length: 0\r\n", ""), 0},
      {"length list", post("Content-Length: 2, 2\r\n", "ab"), 0},
      {"equal lengths", post("Content-Length: 2\r\nContent-Length: 2\r\n", "ab"), 0},
      {"leading zeros", post("Content-Length: 007\r\n", "1234567"), 0},
      {"pipelined", post("Content-Length: 3\r\n", "abc") + kGet, 0},
      {"body on a GET", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nabGET", 0},
      {"largest length", post("Content-Length: 18446744073709551615\r\n", "abc"), 0},
      // Chunked bodies.
      {"chunked", chunkedPost("3\r\nhel\r\n8\r\nlo world\r\n0\r\n\r\n"), 0},
      {"chunked, any case", post("Transfer-Encoding: Chunked\r\n", "1\r\nx\r\n0\r\n\r\n"), 0},
      {"hex digits", chunkedPost("A\r\n0123456789\r\n0\r\n\r\n"), 0},
      {"leading zero sizes", chunkedPost("0003\r\nabc\r\n000\r\n\r\n"), 0},
      {"sixteen digits", chunkedPost("000000000000001F\r\n0123456789abcdef0123456789abcde\r\n0\r\n\r\n"), 0},
      {"extensions", chunkedPost("2;a\r\nab\r\n2;a=b;c=\"d;e\\\"\"\r\ncd\r\n2 ; x = y ;z\r\nef\r\n0;last=1\r\n\r\n"), 0},
      {"trailer", chunkedPost("1\r\nx\r\n0\r\nX-Sum: 1\r\nConnection: close\r\nY:\r\n\r\n"), 0},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 0},
      {"chunked, pipelined", chunkedPost("1\r\nx\r\n0\r\n\r\n") + kGet, 0},
      // Cut short: nothing refused yet.
      {"request line cut", "GET /api/ho", 0},
      {"field cut", "GET / HTTP/1.1\r\nHost: a\r\nX-Lo", 0},
      {"length body cut", post("Content-Length: 10\r\n", "12345"), 0},
      {"chunk cut", chunkedPost("5\r\nab"), 0},
      {"trailer cut", chunkedPost("1\r\nx\r\n0\r\nX: y"), 0},
      // Refused: the request line.
      {"no version", "GET /\r\nHost: a\r\n\r\n", 400},
      {"not HTTP", "GET / FTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"two-digit version", "GET / HTTP/10.0\r\nHost: a\r\n\r\n", 400},
      {"after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", 505},
      {"version 3 with junk", "GET / HTTP/3.0x\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"relative target", "GET info HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad scheme", "GET 1http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n"), 400},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", 400},
      // Refused: fields.
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"bad Host on 1.0", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nBroken\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", 400},
      {"white space before the first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400},
      {"bad Connection", "GET / HTTP/1.1\r\nHost: a\r\nConnection: a b\r\n\r\n", 400},
      {"Connection with parameters", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close;x\r\n\r\n", 400},
      // Refused: framing.
      {"length and chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", ""), 400},
      {"chunked and length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", ""), 400},
      {"gzip and length", post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc"), 400},
      {"differing lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400},
      {"differing list", post("Content-Length: 3, 4\r\n", "abcd"), 400},
      {"negative length", post("Content-Length: -1\r\n", ""), 400},
      {"empty length", post("Content-Length:\r\n", ""), 400},
      {"empty element", post("Content-Length: 1,,1\r\n", "x"), 400},
      {"spaced digits", post("Content-Length: 1 2\r\n", "x"), 400},
      {"plus sign", post("Content-Length: +5\r\n", "x"), 400},
      {"hex length", post("Content-Length: 0x5\r\n", "x"), 400},
      {"length past 64 bits", post("Content-Length: 18446744073709551616\r\n", "x"), 400},
      {"other coding", post("Transfer-Encoding: gzip\r\n", ""), 400},
      {"coding list", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked twice in a list", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400},
      {"two coding fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked with parameters", post("Transfer-Encoding: chunked;q=1\r\n", "0\r\n\r\n"), 400},
      // Refused: chunked bodies.
      {"bad chunk size", chunkedPost("zz\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk overrun", chunkedPost("2\r\nabc\r\n0\r\n\r\n"), 400},
      {"chunk size past 64 bits", chunkedPost("10000000000000000\r\nx"), 400},
      {"space after the size", chunkedPost("1 \r\nx\r\n0\r\n\r\n"), 400},
      {"empty extension", chunkedPost("1;\r\nx\r\n0\r\n\r\n"), 400},
      {"extension without value", chunkedPost("1;a=\r\nx\r\n0\r\n\r\n"), 400},
      {"space inside an extension", chunkedPost("1;a b\r\nx\r\n0\r\n\r\n"), 400},
      {"space after an extension", chunkedPost("1;a \r\nx\r\n0\r\n\r\n"), 400},
      {"CR alone ends no chunk line", chunkedPost("1\rx\r\n0\r\n\r\n"), 400},
      {"length in the trailer", chunkedPost("1\r\nx\r\n0\r\nContent-Length: 5\r\n\r\n"), 400},
      {"coding in the trailer", chunkedPost("1\r\nx\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n"), 400},
      {"bad trailer name", chunkedPost("1\r\nx\r\n0\r\nBad Name: x\r\n\r\n"), 400},
      {"bad trailer value", chunkedPost("1\r\nx\r\n0\r\nX: \x01\r\n\r\n"), 400},
      {"bad Connection trailer", chunkedPost("1\r\nx\r\n0\r\nConnection: a b\r\n\r\n"), 400},
      {"indented trailer", chunkedPost("1\r\nx\r\n0\r\n X: y\r\n\r\n"), 400},
  };
  for (const Agreement& k : cases) {
    SCOPED_TRACE(k.what);
    Outcome mine = oursEveryWay(k.text);
    // Status 0 covers both a served request and one still waiting for bytes, so this check alone
    // does not tell them apart; the comparison with the reference below looks closer.
    EXPECT_EQ(mine.status, k.status) << h1ref::describe(mine);
    std::string why;
    // The number is 1048576 + 4096 = 1052672, the head limit the server's defaults use. An empty
    // result means that no unexplained difference was found.
    EXPECT_EQ(h1ref::mismatch(k.text, mine, (1u << 20) + 4096, &why), "");
    // `why` names the chosen difference that was needed to explain a disagreement. It must stay
    // empty here; a request that needs one belongs in the table of DiffersOnlyAsChosen.
    EXPECT_EQ(why, "");
  }
}

// Like Agreement, but the two sides are expected to part, so the status speaks for our parser
// alone and the row also names the reason.
struct Chosen {
  const char* what;
  std::string text;
  int status;  // ours
  // Compared as exact text with what the reference reports, so rewording a difference there means
  // changing the rows here as well.
  const char* difference;  // as knownDifference names it
};

// Where we chose otherwise than Beast, each difference is the one named.
TEST(HTTPParserDifferential, DiffersOnlyAsChosen) {
  // The rows on timing hold inputs that stop early. A second Host is refused although the blank
  // line has not come, since nothing later could mend it. "GET / HTTP/2.0" without its line end
  // still gives 0: more bytes could make the line malformed, which is 400 rather than 505, as
  // "version 3 with junk" shows in the table above. Five thousand zeros and a 1 still mean a size
  // of 1; it is the length of the line that is refused.
  const Chosen cases[] = {
      {"64 KiB field", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n", 0,
       "a field over 64 KiB"},
      {"zeros in a chunk size", chunkedPost(std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n"), 400,
       "chunk-size line too long"},
      {"long chunk extension", chunkedPost("1;a=" + std::string(5000, 'x') + "\r\nx\r\n0\r\n\r\n"), 400,
       "chunk-size line too long"},
      {"folded field", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", 400, "obsolete line folding"},
      {"folded trailer", chunkedPost("0\r\nX: a\r\n\tb\r\n\r\n"), 400, "obsolete line folding"},
      {"LF in a quoted extension", chunkedPost("1;a=\"\n\"\r\nx\r\n0\r\n\r\n"), 400,
       "control byte in a chunk extension"},
      {"NUL in a quoted extension", chunkedPost("1;a=\"\\\0\"\r\nx\r\n0\r\n\r\n"s), 400,
       "control byte in a chunk extension"},
      {"bad escape", "GET /api/hosts/%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "bad percent-escape in the path"},
      {"bad escape after slashes", "GET //a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "bad percent-escape in the path"},
      {"escape cut short", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400, "bad percent-escape in the path"},
      {"escape at the end", "GET /a% HTTP/1.1\r\nHost: a\r\n\r\n", 400, "bad percent-escape in the path"},
      {"bad escape, absolute form", "GET http://h/%g0 HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "bad percent-escape in the path"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 0, "HTTP/1.2 to 1.9"},
      {"505 needs a well-formed line", "GET / PUT HTTP/2.0\r\nHost: a\r\n\r\n", 400, "505 for a well-formed line only"},
      {"repeated name", "GET / HTTP/1.1\r\nA: 1\r\nHost: a\r\nB: 2\r\na: 3\r\n\r\n", 0,
       "repeated names in arrival order"},
      {"Proxy-Connection close", "GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n", 0,
       "Proxy-Connection"},
      {"bad Proxy-Connection", "GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: a b\r\n\r\n", 0, "Proxy-Connection"},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", 0,
       "HTTP/1.0 closes with close or Transfer-Encoding"},
      {"1.0 chunked", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0,
       "HTTP/1.0 closes with close or Transfer-Encoding"},
      {"second Host before the end", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400, "ours refuses sooner"},
      {"bad version byte", "GET / HTTX", 400, "ours refuses sooner"},
      {"bad chunk size before its line end", chunkedPost("z"), 400, "ours refuses sooner"},
      {"open quote", chunkedPost("1;a=\"x\r\nx\r\n0\r\n\r\n"), 400, "ours refuses sooner"},
      {"bad trailer before its end", chunkedPost("0\r\nX: \x01"), 400, "ours refuses sooner"},
      {"505 before the line end", "GET / HTTP/2.0", 0, "Beast refuses sooner"},
  };
  for (const Chosen& k : cases) {
    SCOPED_TRACE(k.what);
    Outcome mine = oursEveryWay(k.text);
    EXPECT_EQ(mine.status, k.status) << h1ref::describe(mine);
    std::string why;
    EXPECT_EQ(h1ref::mismatch(k.text, mine, (1u << 20) + 4096, &why), "");
    // Both checks are needed: the one above fails on a difference nobody chose, this one fails
    // when the difference found is another than the row names, or when the two sides have come to
    // agree.
    EXPECT_EQ(why, k.difference);
  }
}

// --- The head ---

TEST(HTTPParserHead, GivesTheRequestToTheSession) {
  // Built so that the sources disagree: the target's authority differs from Host, and Content-Type
  // comes twice in different case with different values. Each check below can then tell which of
  // the two was taken.
  std::string text =
      "PUT http://kiosk.example:9500/api/hosts/a%2Fb/desired?x=1&y HTTP/1.1\r\n"
      "Host: other\r\nContent-Type: application/json\r\ncontent-type: second\r\nContent-Length: 2\r\n\r\n{}";
  H1Parser p;
  auto s = p.feed(text);
  ASSERT_EQ(s.event, Event::kHead);
  // The step ends with the head although the body is already in the input; the two bytes of {} are
  // left for the next feed.
  EXPECT_EQ(s.consumed, text.size() - 2);
  EXPECT_FALSE(p.done());
  EXPECT_EQ(p.contentLengthRemaining(), 2u);

  lib::http::Request r;
  // A reference into the parser, not a copy. Framing and keepAlive are checked before moveTo hands
  // the head's contents to the request.
  RequestHead& h = p.head();
  EXPECT_EQ(h.framing, RequestHead::Framing::kLength);
  EXPECT_TRUE(h.keepAlive);
  h.moveTo(r);
  EXPECT_EQ(r.method, "PUT");
  // The target stays as it was sent; path, query and host are the parts taken out of it.
  EXPECT_EQ(r.target, "http://kiosk.example:9500/api/hosts/a%2Fb/desired?x=1&y");
  // The escape %2F stays undecoded. Decoded, it would read a/b and add a segment to the path.
  EXPECT_EQ(r.path, "/api/hosts/a%2Fb/desired");
  EXPECT_EQ(r.rawQuery, "x=1&y");
  EXPECT_EQ(r.host, "kiosk.example:9500");  // the target's authority wins over Host
  EXPECT_EQ(r.protoMajor, 1);
  EXPECT_EQ(r.protoMinor, 1);
  EXPECT_EQ(r.headers.get("CONTENT-TYPE"), "application/json");  // the first, in any case
  // Host, both Content-Type fields and Content-Length: a repeated name is kept as an entry of its
  // own instead of being merged or replaced.
  ASSERT_EQ(r.headers.all().size(), 4u);
  // Index 2 is the second of the two, in its place of arrival and with the spelling it was sent
  // in.
  EXPECT_EQ(r.headers.all()[2].first, "content-type");

  // Feeding resumes at the offset the last step reported. The parser leaves it to the caller to
  // present unconsumed bytes again.
  s = p.feed(std::string_view(text).substr(s.consumed));
  ASSERT_EQ(s.event, Event::kBody);
  EXPECT_EQ(s.body, "{}");
  // The last byte of a Content-Length body completes the message in the same step. A chunked body
  // ends with a kDone step instead, because its last chunk and trailer come after the data.
  EXPECT_TRUE(p.done());
  EXPECT_EQ(p.contentLengthRemaining(), 0u);
}

// On 1.1 the connection stays open unless a close element is present. On 1.0 it closes unless
// keep-alive is given, and even then close or Transfer-Encoding wins. Elements are compared whole
// and without regard to case: "closed" is not close, while CLOSE is.
TEST(HTTPParserHead, KeepAliveByVersionAndConnection) {
  struct Case {
    const char* version;
    const char* fields;
    bool keepAlive;
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive, CLOSE\r\n", false},
      {"HTTP/1.1", "Connection: closed\r\n", true},
      {"HTTP/1.1", "Connection: upgrade\r\nConnection: close\r\n", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", false},
      {"HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", false},
      {"HTTP/1.0", "Connection: keep-alive\r\nContent-Length: 0\r\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.version) + " " + k.fields);
    H1Parser p;
    std::string text = std::string("GET / ") + k.version + "\r\nHost: a\r\n" + k.fields + "\r\n";
    // The step stops at the head, so the rows that announce a chunked body need not supply one.
    ASSERT_EQ(p.feed(text).event, Event::kHead);
    EXPECT_EQ(p.head().keepAlive, k.keepAlive);
  }
}

TEST(HTTPParserHead, EmptyLinesBeforeTheRequestAreSkipped) {
  H1Parser p;
  auto s = p.feed("\r\n\r\n");
  EXPECT_EQ(s.event, Event::kNeedMore);
  EXPECT_EQ(p.atEnd(), H1Parser::End::kIdle);  // a close here loses no request
  // The same parser goes on without reset(): skipped empty lines do not count as a message.
  s = p.feed(kGet);
  EXPECT_EQ(s.event, Event::kHead);
  EXPECT_EQ(p.head().method, "GET");
}

// The head limit covers request line, fields and line ends, not any one
// field: a head of exactly the limit is served, one byte more is 431.
TEST(HTTPParserLimits, OneLimitForTheWholeHead) {
  H1Limits limits;
  // Small enough to reach with short inputs, and far below the default, so a parser that ignored
  // the limit it was given would fail here.
  limits.maxHead = 5120;
  auto head = [](size_t filler) {
    return "GET / HTTP/1.1\r\nHost: a\r\nX-Filler: " + std::string(filler, 'f') + "\r\n\r\n";
  };
  // Without filler the head is 16 + 9 + 10 + 4 = 39 bytes (request line, Host, the filler's name
  // with colon and space, and the two closing line ends), so the filler that fills the limit is
  // 5120 - 39 = 5081 bytes. Taking it from head(0) keeps it right if the template changes.
  const size_t exact = 5120 - head(0).size();
  // The status tells which rule was hit first. A bad byte inside the limit gives 400 even though
  // the head would also have grown too long. The row of 2560 CRs and 2560 LFs is exactly 5120
  // bytes and fails earlier, because a CR followed by another CR is no line end. A method that
  // never ends breaks no rule except the limit, hence 431.
  struct Case {
    std::string text;
    int status;
  } cases[] = {
      {head(exact), 0},
      {head(exact + 1), 431},
      {"GET /" + std::string(5200, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},  // the request line counts
      {"GET / HTTP/1.1\r\n" + std::string(6000, 'X'), 431},                     // no line end in sight
      {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01" + std::string(6000, 'X'), 400},   // refused before the limit
      {std::string(2560, '\r') + std::string(2560, '\n'), 400},
      {std::string(5200, 'G'), 431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(h1ref::printable(k.text, 60));
    Outcome o = oursEveryWay(k.text, limits);
    EXPECT_EQ(o.status, k.status) << h1ref::describe(o);
    if (k.status == 0) {
      // Status 0 would also fit a parser still waiting for more, so the head of exactly the limit
      // must be shown to have ended.
      EXPECT_TRUE(o.complete);
    }
  }

  // What lies past the limit is never taken as head.
  H1Parser p(limits);
  std::string flood(100000, 'X');
  // Everything arrives in one feed, so the parser sees far more than the limit at once and has to
  // stop by itself rather than rely on small reads.
  auto s = p.feed("GET / HTTP/1.1\r\nX-Flood: " + flood);
  EXPECT_EQ(s.event, Event::kError);
  EXPECT_EQ(s.status, 431);
  EXPECT_LE(s.consumed, 5120u);
}

// The server's limit admits one field of nearly the whole block (which the
// old parser's 64 KiB field storage refused), and many large ones.
TEST(HTTPParserLimits, LargeFieldsUpToTheBlockLimit) {
  const H1Limits server;  // 1048576 + 4096
  // The head comes to 36 + 1048576 + 4000 = 1052612 bytes, 60 short of the limit of 1052672.
  std::string one = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string((1u << 20) + 4000, 'v') + "\r\n\r\n";
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  // With the lines before them the sixteen fields make 1040143 bytes, which still fits. The
  // 30000-byte field of the last row takes the total to 1070155 and past the limit, although no
  // single field is near it.
  for (int i = 0; i < 16; ++i) many += "X-" + std::to_string(i) + ": " + std::string(65000, 'v') + "\r\n";
  struct Case {
    const char* what;
    std::string text;
    int status;
  } cases[] = {
      {"one 1 MiB field", one, 0},
      {"sixteen 64 KB fields", many + "\r\n", 0},
      {"past the block", many + "X-More: " + std::string(30000, 'v') + "\r\n\r\n", 431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Pieces of 16384 and 1500 spread one field over many feeds; 1500 cuts a 65000-byte value more
    // than forty times. Feeding byte by byte has a test of its own below.
    for (size_t piece : {0, 16384, 1500}) {
      Outcome o = h1ref::ours(k.text, server, piece);
      EXPECT_EQ(o.status, k.status) << piece;
      if (k.status == 0) {
        EXPECT_TRUE(o.complete) << piece;
        // These requests have no body, so a complete one has used up its whole input.
        EXPECT_EQ(o.consumed, k.text.size());
      }
    }
  }
  // Status and length would not show a value garbled where pieces meet. Here the value is put
  // together from about 65 feeds and compared byte for byte.
  Outcome o = h1ref::ours(one, server, 16384);
  ASSERT_EQ(o.fields.size(), 2u);
  EXPECT_EQ(o.fields[1].second, std::string((1u << 20) + 4000, 'v'));
}

// Fed one byte at a time, a head near the limit is still looked at once per
// byte: a parser that scanned the growing head again on every arrival would
// not finish this.
TEST(HTTPParserLimits, ByteAtATimeDoesNotRescan) {
  // About a million feeds. Scanning the head from its start on each would look at roughly 550
  // billion bytes in all instead of one million.
  std::string text = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1u << 20, 'v') + "\r\n\r\n";
  Outcome o = h1ref::ours(text, {}, 1);
  EXPECT_TRUE(o.complete);
  // at() rather than an index: the check above lets the test go on, and a missing field should
  // then fail by exception instead of reading out of range.
  EXPECT_EQ(o.fields.at(1).second.size(), 1u << 20);
}

// --- Bodies ---

// Body bytes come out as views of the caller's input, piece by piece, and
// what is left of a Content-Length body is known throughout.
TEST(HTTPParserBody, PiecesAreViewsOfTheInput) {
  std::string text = post("Content-Length: 10\r\n", "0123456789");
  H1Parser p;
  auto s = p.feed(text);
  ASSERT_EQ(s.event, Event::kHead);
  // Views into `text`, which must stay unchanged and alive as long as the pieces are compared.
  std::string_view rest = std::string_view(text).substr(s.consumed);
  s = p.feed(rest.substr(0, 4));
  ASSERT_EQ(s.event, Event::kBody);
  // Comparing addresses, not just contents, is what shows that the bytes were not copied.
  EXPECT_EQ(s.body.data(), rest.data());
  EXPECT_EQ(s.body, "0123");
  EXPECT_EQ(p.contentLengthRemaining(), 6u);
  // An empty feed in the middle of a body is neither an error nor the end of input; the end is
  // asked for through atEnd().
  EXPECT_EQ(p.feed({}).event, Event::kNeedMore);
  s = p.feed(rest.substr(4));
  EXPECT_EQ(s.body.data(), rest.data() + 4);
  EXPECT_EQ(s.body, "456789");
  EXPECT_TRUE(p.done());
  EXPECT_EQ(p.atEnd(), H1Parser::End::kComplete);

  std::string chunked = chunkedPost("4;x=y\r\nabcd\r\n2\r\nef\r\n0\r\nT: 1\r\n\r\n");
  H1Parser c;
  s = c.feed(chunked);
  ASSERT_EQ(s.event, Event::kHead);
  // A chunked body's length is not known in advance, so there is no value here, as opposed to a
  // remainder of 0.
  EXPECT_FALSE(c.contentLengthRemaining());
  size_t at = s.consumed;
  std::vector<std::string_view> pieces;
  for (;;) {
    s = c.feed(std::string_view(chunked).substr(at));
    // Added before the loop can end, so that the final step, which takes the last chunk and the
    // trailer, counts towards the total checked below.
    at += s.consumed;
    if (s.event != Event::kBody) break;
    // Chunk data lies between size lines, so the test asks that each piece falls within the input
    // rather than at a precomputed address.
    EXPECT_GE(s.body.data(), chunked.data());
    EXPECT_LE(s.body.data() + s.body.size(), chunked.data() + chunked.size());
    pieces.push_back(s.body);
  }
  EXPECT_EQ(s.event, Event::kDone);
  EXPECT_EQ(at, chunked.size());
  // Each chunk comes out whole because all of its data was in the input. Size lines, the extension
  // and the CRLFs after the data give no events of their own.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "abcd");
  EXPECT_EQ(pieces[1], "ef");
  EXPECT_EQ(c.head().headers.get("T"), std::nullopt);  // trailers are dropped
}

// A cap on the body bytes of one step leaves the rest of the body in the
// input: the pieces keep to it and still make up the body, and the message
// ends where it would without a cap.
TEST(HTTPParserBody, BodyPiecesKeepToTheCap) {
  // The next request follows each body, so a piece that ran past the end of its message would show
  // up in what is left over.
  const std::string texts[] = {
      post("Content-Length: 10\r\n", "0123456789") + kGet,
      chunkedPost("4;x=y\r\nabcd\r\n7\r\nefghijk\r\n1\r\nl\r\n0\r\nT: 1\r\n\r\n") + kGet,
  };
  for (const std::string& text : texts) {
    // The caps fall below, at and above the chunk sizes 4, 7 and 1. With cap 3 the chunk abcd
    // comes as abc and d, and efghijk as 3 + 3 + 1 bytes.
    for (uint64_t cap : {1, 3, 4, 100}) {
      SCOPED_TRACE(h1ref::printable(text.substr(0, 40)) + " cap " + std::to_string(cap));
      H1Parser p;
      std::string_view in = text;
      std::string body;
      while (!p.done()) {
        auto s = p.feed(in, cap);
        ASSERT_NE(s.event, Event::kError);
        // The whole message is in `in`, so a parser asking for more would be stuck, and this loop
        // would never end.
        ASSERT_NE(s.event, Event::kNeedMore);
        in.remove_prefix(s.consumed);
        if (s.event == Event::kBody) {
          // An empty body piece would be a step without progress for a caller that loops until
          // done().
          EXPECT_GE(s.body.size(), 1u);
          EXPECT_LE(s.body.size(), cap);
          body += s.body;
        }
      }
      EXPECT_EQ(body, text.starts_with("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length") ? "0123456789"
                                                                                       : "abcdefghijkl");
      // The cap changes the number of steps, not where the message ends: exactly the second
      // request remains.
      EXPECT_EQ(in, kGet);
    }
  }
}

// Chunk-size lines and the trailer are bounded; past a bound the request is
// refused at once, having taken no more than the bound.
TEST(HTTPParserBody, ChunkLinesAndTrailerAreBounded) {
  H1Limits limits;
  limits.maxChunkLine = 64;
  limits.maxTrailer = 256;
  // Both bounds include line ends. A size line of 61 zeros, the 1 and CRLF is 64 bytes; "1;a="
  // with 58 letters and CRLF is 64 too, and 59 letters make 65. The trailer counts from after the
  // last chunk's line to its closing blank line: 3 + 249 + 4 = 256, and one more letter is
  // refused. Seventeen f digits fit the line easily and fail on their value, which needs 68 bits.
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"size line at the bound", std::string(61, '0') + "1\r\nx\r\n0\r\n\r\n", 0},
      {"leading zeros past it", std::string(63, '0') + "1\r\nx\r\n0\r\n\r\n", 400},
      {"extension at the bound", "1;a=" + std::string(58, 'x') + "\r\nx\r\n0\r\n\r\n", 0},
      {"extension past it", "1;a=" + std::string(59, 'x') + "\r\nx\r\n0\r\n\r\n", 400},
      {"quoted extension past it", "1;a=\"" + std::string(100, ' ') + "\"\r\nx\r\n0\r\n\r\n", 400},
      {"the last chunk's line too", "0;" + std::string(80, 'e') + "\r\n\r\n", 400},
      {"trailer at the bound", "0\r\nX: " + std::string(249, 't') + "\r\n\r\n", 0},
      {"trailer past it", "0\r\nX: " + std::string(250, 't') + "\r\n\r\n", 400},
      {"many trailer fields past it", "0\r\n" + [] {
         // No field here is long; together they are 10 * 7 + 30 * 8 = 310 bytes, so the bound must
         // apply to the trailer as a whole.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "T" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n", 400},
      {"size past 64 bits", "fffffffffffffffff\r\n", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Outcome o = oursEveryWay(chunkedPost(k.body), limits);
    EXPECT_EQ(o.status, k.status) << h1ref::describe(o);
    if (k.status == 0) {
      EXPECT_TRUE(o.complete);
    }
  }

  // An endless line: refused once the bound is passed, whatever keeps coming.
  for (const std::string& flood : {std::string(1u << 20, '0'), "1;" + std::string(1u << 20, 'e'),
                                   "0\r\nX: " + std::string(1u << 20, 't')}) {
    H1Parser p(limits);
    // The head goes in by itself, so that `taken` counts bytes of the body alone.
    std::string head = chunkedPost("");
    ASSERT_EQ(p.feed(head).event, Event::kHead);
    size_t taken = 0;
    // Declared outside the loop because the checks below look at the last step. If no error ever
    // came, they would find the final step without one.
    H1Parser::Step s;
    for (size_t at = 0; at < flood.size(); at += 4096) {
      s = p.feed(std::string_view(flood).substr(at, 4096));
      taken += s.consumed;
      if (s.event == Event::kError) break;
    }
    EXPECT_EQ(s.event, Event::kError);
    EXPECT_EQ(s.status, 400);
    // One ceiling for all three floods: the 3 bytes of the "0\r\n" line plus the 256 of the
    // trailer. The trailer flood can come close to it; the two endless size lines are bound by 64
    // already.
    EXPECT_LE(taken, 3 + limits.maxTrailer);
  }
}

// What the end of input means, and the next request on the connection.
TEST(HTTPParserBody, EndOfInputAndTheNextRequest) {
  // The text is fed as far as it goes and then the input ends. Empty lines lose nothing, while a
  // single letter already starts a request. The chunked row without its last CRLF counts as cut
  // short: the last chunk is there, but the trailer has not ended.
  struct Case {
    std::string text;
    H1Parser::End end;
  } cases[] = {
      {"", H1Parser::End::kIdle},
      {"\r\n", H1Parser::End::kIdle},
      {"G", H1Parser::End::kTruncated},
      {kGet, H1Parser::End::kComplete},
      {post("Content-Length: 3\r\n", "ab"), H1Parser::End::kTruncated},
      {chunkedPost("1\r\nx\r\n0\r\n"), H1Parser::End::kTruncated},
      {chunkedPost("1\r\nx\r\n0\r\n\r\n"), H1Parser::End::kComplete},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(h1ref::printable(k.text));
    H1Parser p;
    std::string_view in = k.text;
    for (;;) {
      auto s = p.feed(in);
      in.remove_prefix(s.consumed);
      ASSERT_NE(s.event, Event::kError);
      // Cut inputs leave through kNeedMore and complete ones through done(). The latter must be
      // tested after each step, because a request without a body is done in the step that reports
      // its head.
      if (s.event == Event::kNeedMore || p.done()) break;
    }
    EXPECT_EQ(p.atEnd(), k.end);
  }

  // Pipelined: each message stops at its end, and reset() starts the next.
  std::string two = post("Content-Length: 3\r\n", "abc") + chunkedPost("2\r\nde\r\n0\r\n\r\n") + kGet;
  std::string_view in = two;
  H1Parser p;
  std::vector<std::string> bodies;
  std::string body;
  while (!in.empty()) {
    auto s = p.feed(in);
    in.remove_prefix(s.consumed);
    ASSERT_NE(s.event, Event::kError);
    // As all three messages are complete, asking for more would mean no progress and an endless
    // loop.
    ASSERT_NE(s.event, Event::kNeedMore);
    if (s.event == Event::kBody) body.append(s.body);
    if (p.done()) {
      // The head is still readable after the body has passed. It has to be used before reset(),
      // which prepares the parser for the next request.
      bodies.push_back(p.head().method + ":" + body);
      body.clear();
      p.reset();
    }
  }
  // The bare "GET:" shows that neither the length nor the chunked framing of the earlier messages
  // carried over.
  EXPECT_EQ(bodies, (std::vector<std::string>{"POST:abc", "POST:de", "GET:"}));
}

TEST(HTTPParserBody, RefusalStaysAndTakesNothingMore) {
  H1Parser p;
  auto s = p.feed("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
  ASSERT_EQ(s.event, Event::kError);
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(p.fault(), "more than one Host");
  // A valid request, to show that the refusal depends on the parser's state and not on the new
  // bytes. Once a message is refused there is no reliable place where the next one would start.
  s = p.feed(kGet);
  EXPECT_EQ(s.event, Event::kError);
  EXPECT_EQ(s.consumed, 0u);
  EXPECT_EQ(s.status, 400);
}

TEST(HTTPParser, ValidPercentEscapes) {
  // An escape is a percent sign with two hex digits in either case. "/%4" ends too early, and in
  // "/%%41" the first percent sign is followed by %4, so the valid-looking %41 after it does not
  // help. An empty path has nothing to check and passes.
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"", true},      {"/", true},     {"/a%2Fb", true}, {"/%7e%7E", true}, {"/%", false},
               {"/%4", false},  {"/%zz", false}, {"/%4g", false},  {"//a%zz", false}, {"/%%41", false}};
  for (const Case& k : cases) EXPECT_EQ(lib::http::validPercentEscapes(k.path), k.ok) << k.path;
}

}  // namespace
