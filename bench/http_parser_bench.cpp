// Our HTTP/1.x request parser against Beast's request_parser on typical
// requests, each pair side by side in this one process, repetitions
// interleaved, one ratio line per pair.
//
// Two kinds of pair:
//  - parse: parsing and the server's acceptance rules. Ours applies them as
//    it goes and fills the head the session takes (fields in a Headers,
//    path, query, host, framing, keep-alive); Beast fills its own field
//    table, and the checks the session made on top of it (one valid Host,
//    only chunked, the target's form) follow.
//  - session: all the session gets from the bytes: ours then moved into a
//    Request; Beast's then copied into one (method, target, every field,
//    host, the target split), as the session did.
// Every request is parsed whole from one buffer, as it arrives with one read,
// with a fresh parser, as the session makes one per request; body bytes are
// handed out (ours: views; Beast: copied into a buffer, as the session did).
//
// Reproduce (after scripts/install-deps.sh --bench):
//   cmake -S . -B build-bench -G Ninja -DKORVANE_BENCH=ON
//   cmake --build build-bench --target http_parser_bench
//   taskset -c 5 build-bench/http_parser_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "lib/http/h1_parser.h"
#include "ratio_reporter.h"

namespace {

namespace bhttp = boost::beast::http;
using lib::http::H1Parser;

// curl's GET of the host list.
const std::string kCurlGet =
    "GET /api/hosts HTTP/1.1\r\nHost: kiosk-admin.lab.example:9500\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n\r\n";

// A browser's GET of one host: the longer head a fleet view sends.
const std::string kBrowserGet =
    "GET /api/hosts/a1b2c3d4e5f60001?view=full HTTP/1.1\r\n"
    "Host: kiosk-admin.lab.example:9500\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Referer: https://kiosk-admin.lab.example:9500/fleet?filter=online&page=3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
    "Cookie: view=dense; lastFilter=online; tz=Europe%2FBerlin\r\n\r\n";

const std::string kDesiredJSON =
    "{\"target_version\": \"0.5.1\", \"kiosk_url\": \"http://boot.lab.example/kiosk/?screen=42&mode=full\", "
    "\"reboot_at\": \"2026-07-05T03:00:00+02:00\", \"drain\": false}";

// A PUT of a desired state with its length.
const std::string kPutLength =
    "PUT /api/hosts/a1b2c3d4e5f60001/desired HTTP/1.1\r\nHost: kiosk-admin.lab.example:9500\r\n"
    "User-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
    std::to_string(kDesiredJSON.size()) + "\r\n\r\n" + kDesiredJSON;

// The same PUT sent chunked, in three chunks.
const std::string kPutChunked = [] {
  std::string s =
      "PUT /api/hosts/a1b2c3d4e5f60001/desired HTTP/1.1\r\nHost: kiosk-admin.lab.example:9500\r\n"
      "User-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string_view body = kDesiredJSON;
  for (size_t n : {40, 60}) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    s += size + std::string(body.substr(0, n)) + "\r\n";
    body.remove_prefix(n);
  }
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return s + size + std::string(body) + "\r\n0\r\n\r\n";
}();

// --- Ours ---

// Parses the whole message; returns the body bytes seen, or 0 on a failure.
size_t parseOurs(std::string_view in, lib::http::Request* into) {
  H1Parser p;
  size_t body = 0;
  for (;;) {
    auto s = p.feed(in);
    in.remove_prefix(s.consumed);
    switch (s.event) {
      case H1Parser::Event::kHead:
        if (into) p.head().moveTo(*into);
        break;
      case H1Parser::Event::kBody:
        body += s.body.size();
        benchmark::DoNotOptimize(s.body.data());
        break;
      case H1Parser::Event::kNeedMore:
      case H1Parser::Event::kError:
        return 0;
      case H1Parser::Event::kDone:
        break;
    }
    if (p.done()) return body + 1;
  }
}

// --- Beast, as the session used it ---

using BeastParser = bhttp::request_parser<bhttp::buffer_body>;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && boost::beast::iequals(a, b);
}

bool validHost(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) continue;
    if (std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// The session's former checks on a parsed head: what the server refused
// beyond what Beast refuses (origin-form targets only, as in these requests).
bool sessionChecks(BeastParser& p) {
  auto& m = p.get();
  size_t hosts = m.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && m.version() >= 11)) return false;
  if (hosts == 1 && !validHost(m[bhttp::field::host])) return false;
  if (m.count(bhttp::field::transfer_encoding) > 0) {
    if (m.count(bhttp::field::content_length) > 0) return false;
    if (!equalFold(m[bhttp::field::transfer_encoding], "chunked")) return false;
  }
  std::string_view t = m.target();
  if (t.empty() || t[0] != '/') return false;
  benchmark::DoNotOptimize(p.keep_alive());
  return true;
}

// The session's former copy of the head into the Request.
void sessionTakes(BeastParser& p, lib::http::Request& r) {
  auto& m = p.get();
  r.method.assign(m.method_string());
  r.target.assign(m.target());
  r.protoMajor = static_cast<int>(m.version() / 10);
  r.protoMinor = static_cast<int>(m.version() % 10);
  for (const auto& f : m) r.headers.add(f.name_string(), f.value());
  if (auto host = m.find(bhttp::field::host); host != m.end()) r.host.assign(host->value());
  std::string_view t = r.target;
  size_t q = t.find('?');
  r.path.assign(t.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery.assign(t.substr(q + 1));
}

size_t parseBeast(std::string_view in, lib::http::Request* into) {
  std::optional<BeastParser> p;
  p.emplace();
  p->header_limit((1u << 20) + 4096);
  p->body_limit(boost::none);
  boost::system::error_code ec;
  size_t used = p->put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !p->is_header_done()) return 0;
  in.remove_prefix(used);
  if (!sessionChecks(*p)) return 0;
  if (into) sessionTakes(*p, *into);
  char scratch[16 * 1024];
  size_t body = 0;
  while (!p->is_done()) {
    auto& b = p->get().body();
    b.data = scratch;
    b.size = sizeof scratch;
    b.more = true;
    used = p->put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    body += sizeof scratch - b.size;
    benchmark::DoNotOptimize(scratch);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec || used == 0) return 0;
  }
  return body + 1;
}

// --- The pairs ---

template <size_t (*Parse)(std::string_view, lib::http::Request*)>
void run(benchmark::State& state, const std::string& text, bool session) {
  if (parseOurs(text, nullptr) != parseBeast(text, nullptr)) {
    state.SkipWithError("the two parsers disagree on the request");
    return;
  }
  for (auto _ : state) {
    if (session) {
      lib::http::Request r;
      benchmark::DoNotOptimize(Parse(text, &r));
      benchmark::DoNotOptimize(r.headers.all().data());
    } else {
      benchmark::DoNotOptimize(Parse(text, nullptr));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

struct Pair {
  const char* name;
  const std::string* text;
  bool session;
};
const Pair kPairs[] = {
    {"curl_get", &kCurlGet, false},           {"browser_get", &kBrowserGet, false},
    {"put_length", &kPutLength, false},       {"put_chunked", &kPutChunked, false},
    {"session_curl_get", &kCurlGet, true},    {"session_browser_get", &kBrowserGet, true},
    {"session_put_length", &kPutLength, true}, {"session_put_chunked", &kPutChunked, true},
};

constexpr int kRepetitions = 9;

}  // namespace

int main(int argc, char** argv) {
  for (const Pair& pair : kPairs) {
    for (bool ours : {true, false}) {
      std::string name = std::string(ours ? "BM_Ours_" : "BM_Beast_") + pair.name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), [pair, ours](benchmark::State& s) {
        if (ours) run<parseOurs>(s, *pair.text, pair.session);
        else run<parseBeast>(s, *pair.text, pair.session);
      });
      b->Unit(benchmark::kNanosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    }
  }
  if (!bench::initInterleaved(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Pair& pair : kPairs) {
    std::string ours = std::string("BM_Ours_") + pair.name, beast = std::string("BM_Beast_") + pair.name;
    reporter.printRatio(pair.name, ours.c_str(), beast.c_str(), 1.0);
  }
  benchmark::Shutdown();
  return 0;
}
