// When and how the real binary answers a PUT whose body is odd on the wire:
// the answer goes out as soon as the handler is done, whatever the rest of
// the body turns out to be; and the requests the server refuses itself
// (malformed escapes), redirects (Location escaping) and the over-limit close
// on HTTP/1.0.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/korvane.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr const char* kDesired1 = "/api/hosts/a1b2c3d4e5f60001/desired";

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    inventory = dir.file("inventory.json");
    auto s = LabService::start(inventory, {{"KORVANE_SEED", "true"}});
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  RawConn dial() {
    auto c = RawConn::dial(svc->port(), 2s);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  bool fileHas(const std::string& text) { return readTextFile(inventory).find(text) != std::string::npos; }

  TempDir dir;
  std::string inventory;
  std::unique_ptr<LabService> svc;
};

// The value is all the handler reads; the 36 bytes promised after it never
// come. The change is saved and answered at once, and the answer ends the
// connection since the body was not read to its end.
TEST_F(Answers, ValueShorterThanItsLengthIsAnsweredAtOnce) {
  RawConn c = dial();
  ASSERT_TRUE(c.send(std::string("PUT ") + kDesired1 +
                         " HTTP/1.1\r\nHost: t\r\nContent-Length: 50\r\n\r\n{\"drain\":true}",
                     1s));
  auto t0 = std::chrono::steady_clock::now();
  ReadResult r = c.readUntilClose(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the connection was left open";
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 OK\r\n")) << r.data;
  EXPECT_NE(r.data.find("\r\nConnection: close\r\n"), std::string::npos) << r.data;
  EXPECT_TRUE(fileHas("\"drain\": true"));
}

// What is wrong with the rest of the body after the value only ends the
// connection: no 400 after a saved change.
TEST_F(Answers, MalformedRestAfterTheValueOnlyEndsTheConnection) {
  RawConn c = dial();
  ASSERT_TRUE(c.send(std::string("PUT ") + kDesired1 +
                         " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n{\"drain\":true}\r\n",
                     1s));
  ReadResult answer = c.readUntil("\r\n\r\n", 3s);
  EXPECT_TRUE(answer.data.starts_with("HTTP/1.1 200 OK\r\n")) << answer.data;
  std::this_thread::sleep_for(500ms);
  (void)c.send("zz\r\n", 1s);  // the server may have closed already
  ReadResult rest = c.readUntilClose(3s);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ((answer.data + rest.data).find("HTTP/1.1 400"), std::string::npos) << answer.data + rest.data;
  EXPECT_TRUE(fileHas("\"drain\": true"));
}

TEST_F(Answers, ServerRefusesRedirectsAndCloses) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string header;  // that the answer must carry, "" for none
  } cases[] = {
      // Malformed escapes are malformed requests, clean path or not.
      {"GET /api/hosts/%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection: close"},
      {"GET //a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection: close"},
      // What a URL may not hold raw is escaped in the redirect.
      {"GET //a\"b HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 307 Temporary Redirect", "Location: /a%22b"},
      // The over-limit answer says it closes on HTTP/1.0 too.
      {std::string("PUT ") + kDesired1 + " HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 20000\r\n\r\n" +
           std::string(20000, ' '),
       "HTTP/1.0 400 Bad Request", "Connection: close"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 60));
    RawConn c = dial();
    ASSERT_TRUE(c.send(k.request, 2s));
    ReadResult r = c.readUntil("\r\n\r\n", 3s);
    EXPECT_TRUE(r.data.starts_with(k.statusLine + "\r\n")) << r.data;
    if (!k.header.empty()) {
      EXPECT_NE(r.data.find("\r\n" + k.header + "\r\n"), std::string::npos) << r.data;
    }
  }
}

}  // namespace
