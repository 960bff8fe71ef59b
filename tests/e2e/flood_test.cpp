// Many slow clients against the real binary under a small handler pool:
// PUTs whose bodies trickle in over HTTP/1.1 connections and HTTP/2 streams
// hold no threads (the thread count stays what it was at start), the health
// check keeps answering, and every change answered 200 is in the file. Then
// a stalled save fills the pool and its queue, and what comes beyond is shed
// (503, REFUSED_STREAM) while the health check still answers.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "korvane/inventory.h"
#include "lib/fs.h"
#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHandlerThreads = 2;
constexpr int kClients = 300;       // of each protocol
constexpr int kPieces = 5;          // each body arrives in this many pieces
constexpr auto kSpacing = 250ms;    // apart

std::string serialOf(int i) {
  char s[16];
  std::snprintf(s, sizeof s, "host%04d", i);
  return s;
}

bool writeInventory(const std::string& path, int hosts) {
  korvane::Inventory items;
  for (int i = 0; i < hosts; ++i) {
    korvane::Host h;
    h.Identity.CertSerial = serialOf(i);
    items.emplace(h.Identity.CertSerial, h);
  }
  auto text = korvane::encodeInventory(items);
  return text && lib::writeFile(path, *text, 0600, false).has_value();
}

// The target version each host has in the inventory file.
std::map<std::string, std::string> targetVersions(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = lib::readFile(path);
  if (!text) return out;
  auto inv = korvane::decodeInventory(*text);
  if (!inv) return out;
  for (const auto& [serial, h] : *inv) {
    if (h) out[serial] = h->Desired.TargetVersion;
  }
  return out;
}

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// How many files the process has open (its connections among them).
int openFilesOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The thread count once it has stopped changing: every thread starts as
// serving begins, a moment after the port opens.
int settledThreadsOf(pid_t pid) {
  int last = threadsOf(pid);
  auto deadline = Clock::now() + 3s;
  for (auto stable = Clock::now(); Clock::now() - stable < 200ms && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    int now = threadsOf(pid);
    if (now != last) stable = Clock::now();
    last = now;
  }
  return last;
}

int cores() {
  cpu_set_t set;
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// What the service looked like while the clients ran.
struct Watch {
  int maxThreads = 0;
  std::vector<double> healthMs;  // latency of each health check
  int healthFailures = 0;

  void report(const char* what) const {
    std::printf("[ figures  ] %s: threads at most %d; /healthz n=%zu p50 %.2f ms p99 %.2f ms max %.2f ms, "
                "failures %d\n",
                what, maxThreads, healthMs.size(), percentile(healthMs, 0.5), percentile(healthMs, 0.99),
                percentile(healthMs, 1.0), healthFailures);
  }
};

// A health check over a kept-alive connection, plain or TLS, with libcurl.
class HealthProbe {
 public:
  explicit HealthProbe(std::string url, const Cert* ca = nullptr, const Cert* who = nullptr)
      : url_(std::move(url)), e_(curl_easy_init()) {
    curl_easy_setopt(e_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e_, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (ca) {
      curl_easy_setopt(e_, CURLOPT_CAINFO, ca->certFile.c_str());
      curl_easy_setopt(e_, CURLOPT_SSLCERT, who->certFile.c_str());
      curl_easy_setopt(e_, CURLOPT_SSLKEY, who->keyFile.c_str());
      curl_easy_setopt(e_, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    }
  }
  ~HealthProbe() { curl_easy_cleanup(e_); }
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  void probe(Watch& w) {
    auto t0 = Clock::now();
    long status = 0;
    if (curl_easy_perform(e_) == CURLE_OK) curl_easy_getinfo(e_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      ++w.healthFailures;
      return;
    }
    w.healthMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

 private:
  std::string url_;
  CURL* e_;
};

// The body of client i, and the piece of it due by `elapsed`.
std::string bodyOf(int i) { return "{\"target_version\": \"v-" + std::to_string(i) + "\"}"; }
size_t dueBytes(size_t size, Clock::duration elapsed) {
  auto pieces = std::min<long>(kPieces, elapsed / kSpacing);
  return size * static_cast<size_t>(pieces) / kPieces;
}

// --- HTTP/1.1: raw non-blocking sockets -------------------------------------

struct SlowH1 {
  int fd = -1;
  std::string body;
  size_t sent = 0;  // body bytes
  Clock::time_point start;
  std::string in;
  int status = 0;
  bool done = false;
};

// Reads what arrived; done once a whole answer is in or the server closed.
void pollAnswer(SlowH1& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) c.done = true;
    break;
  }
  size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return;
  if (c.status == 0 && c.in.size() > 12) c.status = std::atoi(c.in.c_str() + 9);
  size_t cl = c.in.find("Content-Length: ");
  if (cl != std::string::npos && cl < end && c.in.size() >= end + 4 + std::stoul(c.in.substr(cl + 16))) c.done = true;
}

// Runs kClients slow PUTs, host i getting version v-i; `tick` runs between
// steps. Returns each client's status (0: no answer).
std::vector<int> runSlowH1(uint16_t port, const std::function<void()>& tick) {
  std::vector<SlowH1> cs(kClients);
  for (int i = 0; i < kClients; ++i) {
    SlowH1& c = cs[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      c.done = true;
      continue;
    }
    c.body = bodyOf(i);
    std::string head = "PUT /api/hosts/" + serialOf(i) + "/desired HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(c.body.size()) + "\r\n\r\n";
    (void)::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
    c.start = Clock::now();
  }
  auto deadline = Clock::now() + kPieces * kSpacing + 20s;
  for (;;) {
    bool all = true;
    for (SlowH1& c : cs) {
      if (c.done) continue;
      size_t due = dueBytes(c.body.size(), Clock::now() - c.start);
      if (due > c.sent) {
        ssize_t n = ::send(c.fd, c.body.data() + c.sent, due - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.sent += static_cast<size_t>(n);
      }
      pollAnswer(c);
      all = all && c.done;
    }
    if (all || Clock::now() > deadline) break;
    tick();
    std::this_thread::sleep_for(20ms);
  }
  std::vector<int> statuses;
  for (SlowH1& c : cs) {
    statuses.push_back(c.status);
    if (c.fd >= 0) ::close(c.fd);
  }
  return statuses;
}

// --- HTTP/2: libcurl's multiplexed transfers, their uploads paused ----------

struct SlowH2 {
  CURL* e = nullptr;
  std::string body;
  size_t sent = 0;
  Clock::time_point start;
  bool paused = false;
  long status = 0;
  bool done = false;
};

size_t feedSlow(char* buf, size_t size, size_t n, void* user) {
  auto* c = static_cast<SlowH2*>(user);
  size_t due = dueBytes(c->body.size(), Clock::now() - c->start);
  if (c->sent == c->body.size()) return 0;
  if (due <= c->sent) {
    c->paused = true;
    return CURL_READFUNC_PAUSE;
  }
  size_t k = std::min(size * n, due - c->sent);
  std::memcpy(buf, c->body.data() + c->sent, k);
  c->sent += k;
  return k;
}

// Client certificate files for the TLS service.
struct ClientTLS {
  std::string caFile, certFile, keyFile;
};

std::vector<int> runSlowH2(uint16_t port, const ClientTLS& tls, const std::function<void()>& tick) {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, 250L);
  std::vector<SlowH2> cs(kClients);
  for (int i = 0; i < kClients; ++i) {
    SlowH2& c = cs[i];
    c.body = bodyOf(i);
    c.start = Clock::now();
    c.e = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/hosts/" + serialOf(i) + "/desired";
    curl_easy_setopt(c.e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(c.e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c.e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.e, CURLOPT_CAINFO, tls.caFile.c_str());
    curl_easy_setopt(c.e, CURLOPT_SSLCERT, tls.certFile.c_str());
    curl_easy_setopt(c.e, CURLOPT_SSLKEY, tls.keyFile.c_str());
    curl_easy_setopt(c.e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c.e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    curl_easy_setopt(c.e, CURLOPT_READFUNCTION, feedSlow);
    curl_easy_setopt(c.e, CURLOPT_READDATA, &c);
    curl_easy_setopt(c.e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_setopt(c.e, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c.e, CURLOPT_PRIVATE, &c);
    curl_multi_add_handle(m, c.e);
  }
  size_t done = 0;
  auto deadline = Clock::now() + kPieces * kSpacing + 25s;
  while (done < cs.size() && Clock::now() < deadline) {
    for (SlowH2& c : cs) {
      if (!c.done && c.paused && dueBytes(c.body.size(), Clock::now() - c.start) > c.sent) {
        c.paused = false;
        curl_easy_pause(c.e, CURLPAUSE_CONT);
      }
    }
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      SlowH2* c = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
      if (msg->data.result == CURLE_OK) curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &c->status);
      c->done = true;
      ++done;
    }
    tick();
    curl_multi_poll(m, nullptr, 0, 20, nullptr);
  }
  std::vector<int> statuses;
  for (SlowH2& c : cs) {
    statuses.push_back(static_cast<int>(c.status));
    curl_multi_remove_handle(m, c.e);
    curl_easy_cleanup(c.e);
  }
  curl_multi_cleanup(m);
  return statuses;
}

// Every client answered 200 has its version in the file, and the answers
// were 200 or a shed 503: nothing else, nothing unanswered.
void expectSavedAndAnswered(const std::vector<int>& statuses, const std::string& inventory) {
  auto versions = targetVersions(inventory);
  int ok = 0;
  for (int i = 0; i < static_cast<int>(statuses.size()); ++i) {
    if (statuses[i] == 200) {
      ++ok;
      EXPECT_EQ(versions[serialOf(i)], "v-" + std::to_string(i)) << "answered 200 but not in the file";
    } else {
      EXPECT_EQ(statuses[i], 503) << "client " << i;
    }
  }
  std::printf("[ figures  ] %d of %zu PUTs answered 200\n", ok, statuses.size());
  EXPECT_GT(ok, 0);
}

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    inventory = dir.file("inventory.json");
    ASSERT_TRUE(writeInventory(inventory, kClients));
  }
  // Samples the service: its threads, and one health check.
  std::function<void()> sampler(pid_t pid, HealthProbe& probe, Watch& w) {
    return [pid, &probe, &w, last = Clock::time_point()]() mutable {
      w.maxThreads = std::max(w.maxThreads, threadsOf(pid));
      if (Clock::now() - last < 50ms) return;
      last = Clock::now();
      probe.probe(w);
    };
  }
  // Threads the service may run: a loop and a spare per core, the pool, the
  // watch, and a few for the process itself.
  static int threadBound() { return 2 * cores() + kHandlerThreads + 4; }

  TempDir dir;
  std::string inventory;
};

TEST_F(Flood, SlowHTTP1PutsHoldNoThreads) {
  auto svc = LabService::start(inventory, {{"KORVANE_HANDLER_THREADS", std::to_string(kHandlerThreads)}});
  ASSERT_TRUE(svc) << svc.error().message();
  const pid_t pid = (*svc)->process().pid();
  HealthProbe probe((*svc)->url("/healthz"));
  Watch idle;
  probe.probe(idle);
  const int threadsAtStart = settledThreadsOf(pid);
  EXPECT_LE(threadsAtStart, threadBound());

  Watch w;
  auto t0 = Clock::now();
  std::vector<int> statuses = runSlowH1((*svc)->port(), sampler(pid, probe, w));
  EXPECT_GE(Clock::now() - t0, (kPieces - 1) * kSpacing) << "the bodies did not trickle";
  w.report("300 slow HTTP/1.1 PUTs");
  EXPECT_LE(w.maxThreads, threadsAtStart) << "threads started on demand";
  EXPECT_EQ(w.healthFailures, 0);
  expectSavedAndAnswered(statuses, inventory);
}

// The service in TLS mode, with an admin CA and a client certificate.
class TLSFlood : public Flood {
 protected:
  void startService(const Env& extra) {
    port = freePort();
    Env env{{"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"KORVANE_INVENTORY", inventory},
            {"KORVANE_ADMIN_CERT", server.chainFile},
            {"KORVANE_ADMIN_KEY", server.keyFile},
            {"KORVANE_ADMIN_CLIENT_CA", ca.certFile}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = startKorvane(env);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    ASSERT_TRUE(waitForPort(port, kStartTimeout)) << proc->log();
  }
  HttpRequest request(std::string method, std::string path, HttpVersion v, std::optional<std::string> body = {}) {
    HttpRequest r{.method = std::move(method), .url = "https://127.0.0.1:" + std::to_string(port) + path};
    r.body = std::move(body);
    r.version = v;
    r.caFile = ca.certFile;
    r.certFile = alice.certFile;
    r.keyFile = alice.keyFile;
    r.timeout = 20s;
    return r;
  }

  TempDir certs;
  CertFactory factory{certs.path()};
  Cert ca = factory.ca("admin-ca");
  Cert server = factory.server(ca, "server");
  Cert alice = factory.leaf(ca, "alice");
  uint16_t port = 0;
  std::unique_ptr<Process> proc;
};

TEST_F(TLSFlood, SlowHTTP2PutsHoldNoThreads) {
  startService({{"KORVANE_HANDLER_THREADS", std::to_string(kHandlerThreads)}});
  const pid_t pid = proc->pid();
  HealthProbe probe("https://127.0.0.1:" + std::to_string(port) + "/healthz", &ca, &alice);
  Watch idle;
  probe.probe(idle);
  ASSERT_EQ(idle.healthFailures, 0) << proc->log();
  const int threadsAtStart = settledThreadsOf(pid);
  EXPECT_LE(threadsAtStart, threadBound());

  Watch w;
  auto t0 = Clock::now();
  std::vector<int> statuses =
      runSlowH2(port, {ca.certFile, alice.certFile, alice.keyFile}, sampler(pid, probe, w));
  EXPECT_GE(Clock::now() - t0, (kPieces - 1) * kSpacing) << "the bodies did not trickle";
  w.report("300 slow HTTP/2 PUT streams");
  EXPECT_LE(w.maxThreads, threadsAtStart) << "threads started on demand";
  EXPECT_EQ(w.healthFailures, 0);
  expectSavedAndAnswered(statuses, inventory);
}

// A save that stalls (a FIFO in place of the temporary file, nobody reading)
// holds the store's lock and the one pool thread; two more PUTs wait in the
// queue, and the next ones are shed: 503 on HTTP/1.1, REFUSED_STREAM on
// HTTP/2. Reads of hosts block on the lock too: each loop hands itself to
// its spare once, then sheds. The health check answers throughout, no thread
// is started, and once the disk moves again what was queued is saved.
TEST_F(TLSFlood, BeyondThePoolAndItsQueueRequestsAreShed) {
  const std::string fifo = inventory + ".tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  startService({{"KORVANE_HANDLER_THREADS", "1"}, {"KORVANE_HANDLER_QUEUE", "2"}});
  const pid_t pid = proc->pid();
  const int threadsAtStart = settledThreadsOf(pid);
  auto put = [&](int host, HttpVersion v) {
    return std::async(std::launch::async, [this, host, v] {
      return perform(request("PUT", "/api/hosts/" + serialOf(host) + "/desired", v, bodyOf(host)));
    });
  };
  auto stuck = put(0, HttpVersion::kHTTP1_1);
  ASSERT_EQ(stuck.wait_for(500ms), std::future_status::timeout) << "the save did not stall";
  auto queued1 = put(1, HttpVersion::kHTTP2);
  auto queued2 = put(2, HttpVersion::kHTTP1_1);
  std::this_thread::sleep_for(300ms);

  HttpResponse shed1 = perform(request("PUT", "/api/hosts/" + serialOf(3) + "/desired", HttpVersion::kHTTP1_1,
                                       bodyOf(3)));
  EXPECT_EQ(shed1.status, 503) << shed1.error;
  EXPECT_EQ(shed1.header("Connection"), "close");
  HttpResponse shed2 = perform(request("PUT", "/api/hosts/" + serialOf(4) + "/desired", HttpVersion::kHTTP2,
                                       bodyOf(4)));
  // A refused stream was never processed, so libcurl retries it on a fresh
  // connection, a few times, and then gives up.
  EXPECT_EQ(shed2.status, 0);
  EXPECT_NE(shed2.error.find("tried 5 times"), std::string::npos) << shed2.error;

  constexpr int kReads = 40;
  const int filesBefore = openFilesOf(pid);
  std::vector<std::future<HttpResponse>> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.push_back(std::async(std::launch::async, [this] {
      return perform(request("GET", "/api/hosts/" + serialOf(5), HttpVersion::kHTTP1_1));
    }));
  }
  // Every read is on its way to the service before the stall ends (a slow
  // build can take longer than a moment to make 40 TLS connections); one
  // that came after would be answered at once, and rightly.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       openFilesOf(pid) < filesBefore + kReads && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  Watch w;
  HealthProbe probe("https://127.0.0.1:" + std::to_string(port) + "/healthz", &ca, &alice);
  for (int i = 0; i < 20; ++i) {
    probe.probe(w);
    w.maxThreads = std::max(w.maxThreads, threadsOf(pid));
    std::this_thread::sleep_for(10ms);
  }
  w.report("a stalled save, its pool and queue full");
  EXPECT_EQ(w.healthFailures, 0);
  EXPECT_LE(w.maxThreads, threadsAtStart);

  // The disk moves again: the stalled save is let through (and fails, the
  // FIFO being no file), the queued ones find a real file.
  std::thread drain([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ::unlink(fifo.c_str());
    char buf[4096];
    while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
    if (fd >= 0) ::close(fd);
  });
  HttpResponse first = stuck.get();
  EXPECT_TRUE(first.status == 200 || first.status == 500) << first.status << " " << first.error;
  EXPECT_EQ(queued1.get().status, 200);
  EXPECT_EQ(queued2.get().status, 200);
  drain.join();
  auto versions = targetVersions(inventory);
  EXPECT_EQ(versions[serialOf(1)], "v-1");
  EXPECT_EQ(versions[serialOf(2)], "v-2");
  EXPECT_EQ(versions[serialOf(3)], "") << "a shed change was applied";
  EXPECT_EQ(versions[serialOf(4)], "") << "a refused change was applied";

  int ok = 0, shed = 0;
  for (auto& f : reads) {
    HttpResponse r = f.get();
    if (r.status == 200) ++ok;
    else if (r.status == 503) ++shed;
    else ADD_FAILURE() << r.status << " " << r.error;
  }
  std::printf("[ figures  ] host reads during the stall: %d answered once it ended, %d shed\n", ok, shed);
  EXPECT_GE(shed, kReads - cores()) << "more reads held than there are spares";
}

}  // namespace
