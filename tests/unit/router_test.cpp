// The router and path cleaning, driven through a recording ResponseWriter.
#include "lib/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::http {
namespace {

// Keeps a response in memory so a test can inspect it after the router has returned. A status of 0
// means nothing has been sent yet, and both ways of starting a response, writeHeader() and
// write(), depend on that value.
class FakeWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int code) override {
    // The first status wins and later calls are ignored, as on a real connection where the status
    // line has already gone out.
    if (status == 0) status = code;
  }
  Result<size_t> write(std::string_view data) override {
    // A body written before any status implies 200. The fixture's recording handlers rely on this:
    // they never call writeHeader(), yet RoutesToHandlers expects 200 from them.
    if (status == 0) status = 200;
    body += data;
    return data.size();
  }
  void requestTooLarge() override {}

  int status = 0;
  Headers headers;
  std::string body;
};

// Splits the target at its first '?': "/healthz?x=1" gives the path "/healthz" and the raw query
// "x=1". Nothing is decoded or cleaned here, so percent escapes, doubled slashes and an empty
// target reach the router exactly as the test wrote them.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

// A trailing slash survives cleaning but a trailing dot segment leaves none: "/api/hosts/./"
// becomes "/api/hosts/", while "/api/hosts/." becomes "/api/hosts". A ".." at the root stays at
// the root, and only segments of exactly one or two dots are special, so "/..." is kept.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/api/hosts", "/api/hosts"},
      {"//api/hosts", "/api/hosts"},
      {"/api//hosts", "/api/hosts"},
      {"/api/hosts/", "/api/hosts/"},
      {"/api/hosts//", "/api/hosts/"},
      {"/api/./hosts", "/api/hosts"},
      {"/api/hosts/.", "/api/hosts"},
      {"/api/hosts/./", "/api/hosts/"},
      {"/api/x/../hosts", "/api/hosts"},
      {"/api/hosts/..", "/api"},
      {"/..", "/"},
      {"/../..//a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/../../../", "/"},
      {"api/hosts", "/api/hosts"},
      {"/...", "/..."},
      {"/a.b/.c", "/a.b/.c"},
      {"/%2e/a", "/%2e/a"},  // escapes are not cleaning's business
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "cleanPath(\"" << c.in << "\")";
}

// The service's routes, each handler recording what it saw.
class RouterTest : public ::testing::Test {
 protected:
  // Runs before each test, so routes that a test adds to the router do not reach the next one.
  void SetUp() override {
    auto record = [this](std::string name) {
      // The name is captured by value because the handler runs long after record() has returned.
      // The fixture is captured by pointer, so a handler writes into the hit and serial of the
      // running test.
      return [this, name](ResponseWriter& w, Request& r) {
        hit = name;
        serial = std::string(r.pathValue("serial"));
        w.header().set("Content-Type", "text/plain");
        (void)w.write(name);
      };
    };
    router.handle("GET /healthz", record("healthz"));
    router.handle("GET /api/hosts", record("list"));
    router.handle("GET /api/hosts/{serial}", record("get"));
    router.handle("PUT /api/hosts/{serial}/desired", record("desired"));
  }

  FakeWriter serve(std::string method, std::string target) {
    // Cleared before each request so that an empty hit proves no handler ran, even in a loop where
    // an earlier case reached one.
    hit.clear();
    serial.clear();
    FakeWriter w;
    Request r = makeRequest(std::move(method), std::move(target));
    router.serve(w, r);
    return w;
  }

  Router router;
  std::string hit;
  std::string serial;
};

// Segments are split before they are decoded. In "/api/hosts/a%2Fb" the escaped slash is part of
// one segment, so the route matches with the serial "a/b"; a raw slash would make two segments and
// match nothing. Literal segments are decoded too, which lets "host%73" match "hosts", and HEAD is
// served by the GET route.
TEST_F(RouterTest, RoutesToHandlers) {
  struct Case {
    const char* method;
    const char* target;
    const char* hit;
    const char* serial;
  } cases[] = {
      {"GET", "/healthz", "healthz", ""},
      {"HEAD", "/healthz", "healthz", ""},
      {"GET", "/healthz?x=1", "healthz", ""},
      {"GET", "/api/hosts", "list", ""},
      {"GET", "/api/host%73", "list", ""},
      {"GET", "/%61pi/hosts?verbose", "list", ""},
      {"GET", "/api/hosts/a1b2c3d4e5f60001", "get", "a1b2c3d4e5f60001"},
      {"HEAD", "/api/hosts/x", "get", "x"},
      {"GET", "/api/hosts/a%2Fb", "get", "a/b"},
      {"GET", "/api/hosts/%20", "get", " "},
      {"GET", "/api/hosts/a%2Fb?q=1", "get", "a/b"},
      {"PUT", "/api/hosts/x/desired", "desired", "x"},
      {"PUT", "/api/hosts/x%2F/desired", "desired", "x/"},
  };
  for (const Case& c : cases) {
    FakeWriter w = serve(c.method, c.target);
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.target;
    EXPECT_EQ(serial, c.serial) << c.method << " " << c.target;
    EXPECT_EQ(w.status, 200) << c.method << " " << c.target;
  }
}

// These paths are already clean, so they get a 404 and not a redirect. That includes the ones with
// a trailing slash, which cleaning keeps. Allow must be absent because no route matches the path
// under any method.
TEST_F(RouterTest, NotFoundIsPlainText) {
  const char* targets[] = {
      "/api/hosts/",      // trailing slash: an empty serial
      "/api/hosts/a/b",   // one segment too many
      "/api",             //
      "/",                //
      "/API/hosts",       // literal segments compare exactly
      "/api/hosts/%2F",   // a lone encoded slash names nothing
      "/api/hosts/%zz",   // bad escape
      "/api/hosts/%4",    // cut-off escape
      "/healthz/",        //
      "/api/hosts/x/desired/",
  };
  for (const char* t : targets) {
    FakeWriter w = serve("GET", t);
    EXPECT_EQ(hit, "") << t;
    EXPECT_EQ(w.status, 404) << t;
    EXPECT_EQ(w.body, "404 page not found\n") << t;
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8") << t;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options").value_or(""), "nosniff") << t;
    EXPECT_FALSE(w.headers.has("Allow")) << t;
  }
}

// Here the path matches a route but the method does not, which gives 405 with the methods that
// would work. A GET route contributes both GET and HEAD; a PUT route contributes only itself, so
// HEAD is refused there.
TEST_F(RouterTest, MethodNotAllowedListsMethods) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"POST", "/api/hosts", "GET, HEAD"},
      {"PUT", "/healthz", "GET, HEAD"},
      {"DELETE", "/api/hosts/x", "GET, HEAD"},
      {"get", "/api/hosts", "GET, HEAD"},  // method names are case-sensitive
      {"GET", "/api/hosts/x/desired", "PUT"},
      {"HEAD", "/api/hosts/x/desired", "PUT"},
      {"POST", "/api/hosts/x/desired?a=b", "PUT"},
  };
  for (const Case& c : cases) {
    FakeWriter w = serve(c.method, c.target);
    EXPECT_EQ(hit, "") << c.method << " " << c.target;
    EXPECT_EQ(w.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(w.headers.get("Allow").value_or(""), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(w.body, "Method Not Allowed\n");
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
  }
}

// PATCH has no route, so the answer has to gather the methods of every pattern that fits the path:
// PUT from SetUp() and the three added here. The wildcard's name plays no part, so {id} and
// {serial} count as the same path, and HEAD comes in through GET.
TEST_F(RouterTest, AllowIsSortedAndMerged) {
  router.handle("POST /api/hosts/{serial}/desired", [](ResponseWriter&, Request&) {});
  router.handle("DELETE /api/hosts/{id}/desired", [](ResponseWriter&, Request&) {});
  router.handle("GET /api/hosts/{serial}/desired", [](ResponseWriter&, Request&) {});
  FakeWriter w = serve("PATCH", "/api/hosts/x/desired");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.get("Allow").value_or(""), "DELETE, GET, HEAD, POST, PUT");
}

// The redirect is decided before any route is looked up: "/a/b/../'x'//" matches no route and
// still gets 307. The query is carried over unchanged apart from escaping. GET gets a small HTML
// page, HEAD only its Content-Type, and other methods neither. The link in the page is
// HTML-escaped on top of the URL escaping, so '&' stands raw in Location but as "&amp;" in the
// body.
TEST_F(RouterTest, RedirectsToCleanPath) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
    const char* contentType;  // "" when none
    const char* body;
  } cases[] = {
      {"GET", "//api/hosts", "/api/hosts", "text/html; charset=utf-8",
       "<a href=\"/api/hosts\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "//api/hosts", "/api/hosts", "text/html; charset=utf-8", ""},
      {"PUT", "/api/hosts/x/./desired", "/api/hosts/x/desired", "", ""},
      {"POST", "/api/../api/hosts", "/api/hosts", "", ""},
      {"GET", "/api/hosts/x/..?a=1&b=2", "/api/hosts?a=1&b=2", "text/html; charset=utf-8",
       "<a href=\"/api/hosts?a=1&amp;b=2\">Temporary Redirect</a>.\n\n"},
      {"GET", "/a/b/../'x'//", "/a/'x'/", "text/html; charset=utf-8",
       "<a href=\"/a/&#39;x&#39;/\">Temporary Redirect</a>.\n\n"},
      {"GET", "", "/", "text/html; charset=utf-8", "<a href=\"/\">Temporary Redirect</a>.\n\n"},
      // What a URL may not hold raw is escaped; escapes already there stay.
      {"PUT", "//a\"b", "/a%22b", "", ""},
      {"PUT", "//{a}|\\^`b c", "/%7Ba%7D%7C%5C%5E%60b%20c", "", ""},
      {"PUT", "//\x01\x7f\xc3\xa9", "/%01%7F%C3%A9", "", ""},
      {"PUT", "//a%20b%zz?q=\"x\"", "/a%20b%zz?q=%22x%22", "", ""},
      {"GET", "//<a>", "/<a>", "text/html; charset=utf-8", "<a href=\"/&lt;a&gt;\">Temporary Redirect</a>.\n\n"},
  };
  for (const Case& c : cases) {
    FakeWriter w = serve(c.method, c.target);
    EXPECT_EQ(hit, "") << c.target;
    EXPECT_EQ(w.status, 307) << c.target;
    EXPECT_EQ(w.headers.get("Location").value_or(""), c.location) << c.target;
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), c.contentType) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
}

// The server asks, before it runs anything, for the options of the route
// that serve() would run: the matched route's, or the defaults.
TEST(RouterOptions, AreThoseOfTheRouteThatWouldRun) {
  // A router of its own, since the fixture's routes are registered without options.
  Router router;
  auto none = [](ResponseWriter&, Request&) {};
  router.handle("GET /healthz", none, {.nonBlocking = true});
  router.handle("PUT /api/hosts/{serial}/desired", none, {.bodyLimit = 16384, .jsonValue = true});
  router.handle("GET /api/hosts/{serial}", none);
  struct Case {
    const char* method;
    const char* target;
    // Fields not named in a row keep their defaults, so {} means the options of a request that no
    // route claims, or of a route registered without any.
    RouteOptions want;
  } cases[] = {
      {"GET", "/healthz?x=1", {.nonBlocking = true}},
      {"HEAD", "/healthz", {.nonBlocking = true}},
      {"PUT", "/api/hosts/a%2Fb/desired", {.bodyLimit = 16384, .jsonValue = true}},
      {"PUT", "//api/hosts/x/desired", {}},   // a redirect
      {"POST", "/api/hosts/x/desired", {}},   // 405
      {"PUT", "/api/hosts/x/desired/", {}},   // 404
      {"GET", "/api/hosts/x", {}},
      {"OPTIONS", "*", {}},
  };
  for (const Case& c : cases) {
    Request r = makeRequest(c.method, c.target);
    RouteOptions got = router.options(r);
    // Options are compared field by field, so a field added to RouteOptions needs its own line
    // here to be covered.
    EXPECT_EQ(got.bodyLimit, c.want.bodyLimit) << c.method << " " << c.target;
    EXPECT_EQ(got.jsonValue, c.want.jsonValue) << c.method << " " << c.target;
    EXPECT_EQ(got.nonBlocking, c.want.nonBlocking) << c.method << " " << c.target;
  }
}

// With another method "/a//b" would be redirected to "/a/b". The pattern holds the doubled slash
// itself, so it can match only if the path arrives uncleaned.
TEST_F(RouterTest, ConnectIsNotCleaned) {
  router.handle("CONNECT /a//b", [this](ResponseWriter& w, Request&) {
    hit = "connect";
    w.writeHeader(200);
  });
  FakeWriter w = serve("CONNECT", "/a//b");
  EXPECT_EQ(hit, "connect");
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.has("Location"));
}

// The target "*" names the server and not a path. The router answers it without a handler: OPTIONS
// gets an empty 200, and GET gets a 400 that also closes the connection.
TEST_F(RouterTest, AsteriskTarget) {
  FakeWriter opt = serve("OPTIONS", "*");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.body, "");
  EXPECT_EQ(opt.headers.get("Content-Length").value_or(""), "0");

  FakeWriter get = serve("GET", "*");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.headers.get("Connection").value_or(""), "close");
  EXPECT_EQ(hit, "");
}

// An exact method beats HEAD's fallback to GET, and that fallback beats a pattern with no method.
// So HEAD on /any reaches "GET /any" and not "/any", while PATCH, which has no route of its own,
// falls through to "/any".
TEST_F(RouterTest, MostSpecificMethodWins) {
  router.handle("HEAD /healthz", [this](ResponseWriter& w, Request&) {
    hit = "head";
    w.writeHeader(204);
  });
  router.handle("/any", [this](ResponseWriter& w, Request&) {
    hit = "any";
    w.writeHeader(200);
  });
  router.handle("GET /any", [this](ResponseWriter& w, Request&) {
    hit = "get-any";
    w.writeHeader(200);
  });
  serve("HEAD", "/healthz");
  EXPECT_EQ(hit, "head");
  serve("GET", "/healthz");
  EXPECT_EQ(hit, "healthz");
  serve("PATCH", "/any");
  EXPECT_EQ(hit, "any");
  serve("HEAD", "/any");
  EXPECT_EQ(hit, "get-any");
}

}  // namespace
}  // namespace lib::http
