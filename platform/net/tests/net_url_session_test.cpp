#include "platform/net/url_session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/testing/loopback_http_server.h"
#include "platform/net/url_error_table.h"

using platform::testing::LoopbackHttpServer;
using platform::testing::LoopbackHttpServerOptions;
using platform::testing::ScriptedReply;

namespace {

struct Outcome {
  std::optional<platform::HttpResponse> response;
  std::string data;
  std::optional<platform::Error> error;
};

Outcome runTask(platform::UrlSession& session, platform::UrlRequest request) {
  std::promise<Outcome> done;
  auto task = session.dataTask(std::move(request), [&](auto response, auto data, auto error) {
    done.set_value(Outcome{std::move(response), std::move(data), std::move(error)});
  });
  task->resume();
  return done.get_future().get();
}

platform::UrlRequest post(const std::string& url, std::string body) {
  platform::UrlRequest r;
  r.url = url;
  r.method = "POST";
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}, {"Install-ID", "ABC"}};
  return r;
}

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

TEST(NetUrlSession, PostReachesServerWithHeadersAndNoExpectOrCookies) {
  LoopbackHttpServer server;
  server.start();
  ScriptedReply reply = ScriptedReply::status_(200, R"({"ok":true})");
  reply.headers = {{"ETag", "\"v1\""}};
  server.script({reply});
  platform::UrlSession session;
  std::string body(5000, 'x');  // large enough that curl would ask "Expect: 100-continue"
  Outcome out = runTask(session, post(server.baseUrl() + "/logs?api-version=1.0.0", body));

  ASSERT_FALSE(out.error) << out.error->description;
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 200);
  EXPECT_EQ(out.response->header("etag"), "\"v1\"");
  EXPECT_EQ(out.data, R"({"ok":true})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/logs");
  EXPECT_EQ(requests[0].query, "api-version=1.0.0");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Install-ID"), "ABC");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Expect"));
  EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST(NetUrlSession, SecondResponseDoesNotSendCookiesOfTheFirst) {
  LoopbackHttpServer server;
  server.start();
  ScriptedReply withCookie = ScriptedReply::status_(200);
  withCookie.headers = {{"Set-Cookie", "session=secret; Path=/"}};
  server.script({withCookie});
  platform::UrlSession session;
  runTask(session, post(server.baseUrl() + "/a", "1"));
  runTask(session, post(server.baseUrl() + "/b", "2"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].header("Cookie"));
}

// Each curl outcome met for real lands on the URL-loading code callers classify by.
TEST(NetUrlSession, RealFailuresMapToUrlErrorCodes) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::int64_t expected;
  };
  std::vector<Case> cases = {
      {"reset", ScriptedReply::reset(), platform::url_error::kNetworkConnectionLost},
      {"close without reply", ScriptedReply::closeNoReply(), platform::url_error::kNetworkConnectionLost},
      {"garbage reply", ScriptedReply::raw("SPDY?? nonsense\r\n\r\n"), platform::url_error::kBadServerResponse},
      {"never answers", ScriptedReply::neverAnswer(), platform::url_error::kTimedOut},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.start();
    server.script({c.reply});
    platform::UrlSessionConfiguration config;
    config.timeoutInterval = std::chrono::milliseconds(300);
    platform::UrlSession session(config);
    Outcome out = runTask(session, post(server.baseUrl() + "/x", "{}"));
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(out.response);
    EXPECT_EQ(out.error->domain, platform::kURLErrorDomain);
    EXPECT_EQ(out.error->code, c.expected) << out.error->description;
  }
}

// A TLS hand-shake starts only when libcurl finds its certificate authorities; without them every
// HTTPS request fails earlier, with a different code.
TEST(NetUrlSession, RefusedConnectionAndTlsToPlainServer) {
  curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const char* authorities = curl->cainfo != nullptr ? curl->cainfo : "/etc/ssl/certs/ca-certificates.crt";
  ASSERT_EQ(::access(authorities, R_OK), 0)
      << authorities << " is missing: tools/install-deps.sh installs ca-certificates";
  platform::UrlSession session;
  Outcome refused = runTask(session, post("http://127.0.0.1:" + std::to_string(unusedPort()) + "/", "{}"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, platform::url_error::kCannotConnectToHost);

  // A TLS handshake only gets as far as the plain server when libcurl has its CA bundle; without
  // it the request fails earlier, with a different error (as every HTTPS upload would).
  ASSERT_TRUE(std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"))
      << "the CA bundle is missing; tools/install-deps.sh installs ca-certificates";
  LoopbackHttpServer server;
  server.start();
  server.setDefaultReply(ScriptedReply::raw("HTTP/1.1 400 Bad Request\r\n\r\n"));
  Outcome tls = runTask(session, post("https://127.0.0.1:" + std::to_string(server.port()) + "/", "{}"));
  ASSERT_TRUE(tls.error);
  EXPECT_EQ(tls.error->code, platform::url_error::kSecureConnectionFailed) << tls.error->description;
}

TEST(NetUrlSession, ErrorTableCoversOutcomesThatCannotBeProvokedLocally) {
  struct Case {
    CURLcode curl;
    std::int64_t expected;
  };
  for (auto c : std::vector<Case>{
           {CURLE_COULDNT_RESOLVE_HOST, platform::url_error::kCannotFindHost},
           {CURLE_PEER_FAILED_VERIFICATION, platform::url_error::kServerCertificateUntrusted},
           {CURLE_SSL_CONNECT_ERROR, platform::url_error::kSecureConnectionFailed},
           {CURLE_OPERATION_TIMEDOUT, platform::url_error::kTimedOut},
           {CURLE_ABORTED_BY_CALLBACK, platform::url_error::kCancelled},
           {CURLE_URL_MALFORMAT, platform::url_error::kBadURL},
           {CURLE_OUT_OF_MEMORY, platform::url_error::kUnknown},
       }) {
    EXPECT_EQ(platform::urlErrorForCurlCode(c.curl).code, c.expected) << c.curl;
  }
}

TEST(NetUrlSession, CancelCompletesRunningTaskAsCancelled) {
  LoopbackHttpServer server;
  server.start();
  server.setDefaultReply(ScriptedReply::neverAnswer());
  platform::UrlSession session;
  std::promise<Outcome> done;
  auto task = session.dataTask(post(server.baseUrl() + "/x", "{}"), [&](auto response, auto data, auto error) {
    done.set_value(Outcome{response, data, error});
  });
  task->resume();
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(5)));
  task->cancel();
  Outcome out = done.get_future().get();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, platform::url_error::kCancelled);
  EXPECT_EQ(task->state(), platform::UrlSessionTask::State::Completed);
}

TEST(NetUrlSession, PerHostConnectionCapAndSerialDelegateQueue) {
  LoopbackHttpServer server;
  server.start();
  ScriptedReply slow = ScriptedReply::status_(200);
  slow.delay = std::chrono::milliseconds(60);
  server.setDefaultReply(slow);

  // A delegate "queue" that records whether two completions ever overlapped.
  std::mutex m;
  std::condition_variable cv;
  int done = 0, inside = 0, maxInside = 0;
  platform::UrlSessionConfiguration config;
  config.maxConnectionsPerHost = 2;
  // Work posted from the worker runs on one separate thread, one piece at a time.
  std::mutex qm;
  std::condition_variable qcv;
  std::deque<std::function<void()>> queue;
  bool quit = false;
  std::thread drainer([&] {
    std::unique_lock<std::mutex> lock(qm);
    for (;;) {
      qcv.wait(lock, [&] { return quit || !queue.empty(); });
      if (queue.empty()) return;
      auto work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  });
  config.delegateQueue = [&](std::function<void()> work) {
    std::lock_guard<std::mutex> lock(qm);
    queue.push_back(std::move(work));
    qcv.notify_all();
  };
  platform::UrlSession session(config);
  const int n = 6;
  std::vector<std::shared_ptr<platform::UrlSessionTask>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(session.dataTask(post(server.baseUrl() + "/x", "{}"), [&](auto, auto, auto) {
      std::unique_lock<std::mutex> lock(m);
      maxInside = std::max(maxInside, ++inside);
      --inside;
      ++done;
      cv.notify_all();
    }));
    tasks.back()->resume();
  }
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == n; }));
  }
  {
    std::lock_guard<std::mutex> lock(qm);
    quit = true;
    qcv.notify_all();
  }
  drainer.join();
  EXPECT_EQ(server.requestCount(), static_cast<size_t>(n));
  EXPECT_LE(server.maxConcurrentConnections(), 2);
  EXPECT_EQ(maxInside, 1);
}

TEST(NetUrlSession, InvalidatedSessionCancelsNewTasks) {
  platform::UrlSession session;
  session.invalidateAndCancel();
  Outcome out = runTask(session, post("http://127.0.0.1:9/", "{}"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, platform::url_error::kCancelled);
}

// An invalidated session's worker ends on its own and releases its transfer machinery; wake-ups
// from the session's calls after that (and from its destructor) must not reach it. The thread
// sanitizer (tools/tsan.sh) shows a wake-up that does.
TEST(NetUrlSession, CallsAfterTheWorkerEndedAreHarmless) {
  platform::UrlSession session;
  session.finishTasksAndInvalidate();
  for (int i = 0; i < 40; ++i) {
    session.cancelAllTasks();
    session.finishTasksAndInvalidate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome out = runTask(session, post("http://127.0.0.1:9/", "{}"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, platform::url_error::kCancelled);
}

// A redirect would hand the request's headers and body to whatever host the reply names: every
// 3xx comes back as the response, and the named server never hears from the session.
TEST(NetUrlSession, RedirectsAreNeverFollowed) {
  LoopbackHttpServer elsewhere;
  elsewhere.start();
  LoopbackHttpServer server;
  server.start();
  platform::UrlSession session;
  for (int status : {301, 302, 303, 307, 308}) {
    ScriptedReply redirect = ScriptedReply::status_(status, "moved");
    redirect.headers = {{"Location", elsewhere.baseUrl() + "/stolen"}};
    server.script({redirect});
    Outcome out = runTask(session, post(server.baseUrl() + "/logs", "{\"secret\":1}"));
    ASSERT_FALSE(out.error) << status << ": " << out.error->description;
    ASSERT_TRUE(out.response) << status;
    EXPECT_EQ(out.response->statusCode, status);
    EXPECT_EQ(out.response->header("Location"), elsewhere.baseUrl() + "/stolen");
    EXPECT_EQ(out.data, "moved");
  }
  EXPECT_EQ(server.requestCount(), 5u);
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

// A reply past the request's byte limit is cancelled as it arrives and ends with the "data length
// exceeds maximum" error, not taken whole: an endless chunked body, a body announced as 2 GiB,
// and a body exactly at the limit, which is taken.
TEST(NetUrlSession, ReplyPastTheByteLimitIsCancelledWithAClearError) {
  struct Case {
    const char* what;
    ScriptedReply reply;
    std::size_t limit;
    bool taken;
  };
  const Case cases[] = {
      {"endless chunked body", ScriptedReply::stream(), 1u << 20, false},
      {"2 GiB announced", ScriptedReply::stream(std::uint64_t{2} << 30), 16 * 1024, false},
      {"exactly the limit", ScriptedReply::stream(16 * 1024), 16 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttpServer server;
    server.start();
    server.script({c.reply});
    platform::UrlSession session;
    platform::UrlRequest request;
    request.url = server.baseUrl() + "/feed.xml";
    request.maxResponseBytes = c.limit;
    Outcome out = runTask(session, request);
    if (c.taken) {
      ASSERT_FALSE(out.error) << out.error->description;
      EXPECT_EQ(out.data.size(), c.limit);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(out.response);
    EXPECT_EQ(out.error->domain, platform::kURLErrorDomain);
    EXPECT_EQ(out.error->code, platform::url_error::kDataLengthExceedsMaximum);
    EXPECT_NE(out.error->description.find("larger than " + std::to_string(c.limit) + " bytes"), std::string::npos)
        << out.error->description;
    EXPECT_TRUE(out.data.empty());
    // The server's sending ends because the client hung up, long before the body would.
    ASSERT_TRUE(server.waitForStreamsToEnd(std::chrono::seconds(15)));
    EXPECT_LT(server.bytesStreamed(), std::uint64_t{64} << 20);
  }
}

// A header whose value holds CR or LF would add headers of its own (a secret or token from
// outside smuggling "X-Evil: ..."): it is refused before anything is sent, with an error naming
// the header; so is any other control character, and a name that is not an HTTP token. A tab in
// a value and bytes of UTF-8 are fine.
TEST(NetUrlSession, HeaderWithControlCharactersIsRefusedBeforeTheRequest) {
  struct Case {
    std::string name, value;
    const char* named;  // what the error names; null: the request goes out
  };
  const Case cases[] = {
      {"App-Secret", "secret\r\nX-Evil-Secret: 1", "\"App-Secret\""},
      {"Authorization", "Bearer token\nX-Evil-Token: 1", "\"Authorization\""},
      {"Authorization", "Bearer token\rX-Evil-Token: 1", "\"Authorization\""},
      {"Install-ID", std::string("abc\0def", 7), "\"Install-ID\""},
      {"Install-ID", "abc\x7f", "\"Install-ID\""},
      {"X-Evil\r\nX-Other", "1", "\"X-Evil\\x0d\\x0aX-Other\""},
      {"Two Words", "1", "\"Two Words\""},
      {"", "1", "\"\""},
      {"Tickets", "{\"a\":\t\"caf\xc3\xa9\"}", nullptr},
  };
  LoopbackHttpServer server;
  server.start();
  platform::UrlSession session;
  size_t expectedRequests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UrlRequest request;
    request.url = server.baseUrl() + "/logs";
    request.method = "POST";
    request.body = "{}";
    request.headers = {{"Content-Type", "application/json"}, {c.name, c.value}};
    Outcome out = runTask(session, request);
    if (!c.named) {
      ASSERT_FALSE(out.error) << out.error->description;
      ++expectedRequests;
      ASSERT_EQ(server.requestCount(), expectedRequests);
      EXPECT_EQ(server.requests().back().header(c.name), c.value);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, platform::url_error::kBadURL);
    EXPECT_NE(out.error->description.find(c.named), std::string::npos) << out.error->description;
    EXPECT_EQ(server.requestCount(), expectedRequests);
  }
  for (const auto& request : server.requests()) {
    EXPECT_FALSE(request.header("X-Evil-Secret"));
    EXPECT_FALSE(request.header("X-Evil-Token"));
  }
}
