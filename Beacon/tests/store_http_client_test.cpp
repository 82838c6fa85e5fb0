/*
 * Tests BCHttpClient against the fixture's loopback server, with time driven by the manual
 * executor. The cases cover a retry timed by a response header, a client without retries that
 * passes a 500 through, cancellation when disabled, gzip of a large body, a reset connection and a
 * redirect that is not followed. Each test records the completion handler's arguments in a
 * ClientOutcome. It then pumps the queues until the handler has run, since the server answers on
 * its own thread while the queues deliver the results.
 */
#include "Beacon/Internals/HttpClient/BCHttpClient.h"

#include "Beacon/tests/store_ingestion_support.h"

using namespace std::chrono_literals;

namespace {

// calls counts handler invocations, so tests can check that a handler runs exactly once even after
// cancellation.
struct ClientOutcome {
  int calls = 0;
  std::optional<std::string> data;
  std::optional<platform::HttpResponse> response;
  std::optional<platform::Error> error;
};

// out is captured by reference, so it must outlive the request; every test waits for the handler
// before returning.
BCHttpRequestCompletionHandler recordClient(ClientOutcome& out) {
  return [&out](const auto& data, const auto& response, const auto& error) {
    ++out.calls;
    out.data = data;
    out.response = response;
    out.error = error;
  };
}

}  // namespace

class StoreHttpClient : public IngestionFixture {};

// The header gives 2500 ms. At 2499 ms only the first request has been made, and the final 1 ms
// fires the retry, whose default reply is the 200 seen by the handler.
TEST_F(StoreHttpClient, RetryAfterHeaderOverridesTheIntervalTable) {
  ScriptedReply busy = ScriptedReply::status_(503);
  busy.headers = {{"x-bc-retry-after-ms", "2500"}};
  server.script({busy});
  auto client = BCHttpClient::make();
  ClientOutcome out;
  client->sendAsync(server.baseUrl() + "/any", "GET", {}, std::nullopt, recordClient(out));
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  // Time is moved only after the 503 has armed its retry timer; advancing earlier would not reach
  // a timer that does not exist yet.
  ASSERT_TRUE(pumpUntil([&] { return executor.pendingTimers() == 1; }));
  executor.advance(2499ms);
  settle();
  EXPECT_EQ(server.requestCount(), 1u);
  executor.advance(1ms);
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(out.response->statusCode, 200);
  EXPECT_FALSE(out.error);
}

// Without retries, the 500 reaches the handler once, with its body "oops" as the data.
TEST_F(StoreHttpClient, WithoutRetriesA500GoesStraightToTheHandler) {
  server.script({ScriptedReply::status_(500, "oops")});
  auto client = BCHttpClient::makeNoRetries(false);
  ClientOutcome out;
  client->sendAsync(server.baseUrl() + "/x", "POST", {}, std::string("{}"), recordClient(out));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_EQ(out.response->statusCode, 500);
  EXPECT_EQ(out.data, "oops");
  EXPECT_FALSE(out.error);  // statuses are not turned into errors here
}

// Both calls stay pending because the server never answers. Disabling runs each handler at once
// with code 2, since the checks follow without pumping.
TEST_F(StoreHttpClient, DisablingCancelsPendingCallsWithCode2) {
  server.setDefaultReply(ScriptedReply::neverAnswer());
  auto client = BCHttpClient::make();
  ClientOutcome a, b;
  client->sendAsync(server.baseUrl() + "/a", "GET", {}, std::nullopt, recordClient(a));
  client->sendAsync(server.baseUrl() + "/b", "GET", {}, std::nullopt, recordClient(b));
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  client->setEnabled(false);
  for (auto* out : {&a, &b}) {
    EXPECT_EQ(out->calls, 1);
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->domain, kBCErrorDomain);
    EXPECT_EQ(out->error->code, 2);
    EXPECT_EQ(out->error->description, "The operation was canceled.");
  }
  // Handlers already called with the cancellation must not run again when the server side ends.
  settle();  // the cancelled requests end and call nothing more
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  // Once disabled, the client refuses a new call at once, with code 3.
  ClientOutcome refused;
  client->sendAsync(server.baseUrl() + "/c", "GET", {}, std::nullopt, recordClient(refused));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 3);
}

// The 2002-character body goes out gzip-encoded with a JSON content type, and the server's
// recorded body equals the original text.
TEST_F(StoreHttpClient, LargeBodyIsGzippedAndGetsJsonContentType) {
  auto client = BCHttpClient::make();
  ClientOutcome out;
  std::string body = "[" + std::string(2000, '1') + "]";
  client->sendAsync(server.baseUrl() + "/up", "PUT", {}, body, recordClient(out));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, body);
}

// A reset while the network is up is reported to the caller rather than kept pending for good.
TEST_F(StoreHttpClient, ResetWhileNetworkUpIsReported) {
  // The reset reaches the handler as a lost connection and leaves no pending call behind.
  server.script({ScriptedReply::reset()});
  auto client = BCHttpClient::make();
  ClientOutcome out;
  client->sendAsync(server.baseUrl() + "/x", "GET", {}, std::nullopt, recordClient(out));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, platform::url_error::kNetworkConnectionLost);
  EXPECT_EQ(client->pendingCallCount(), 0u);
}

// The client never follows a redirect: the 307 reaches the handler as the response.
TEST_F(StoreHttpClient, RedirectIsHandedToTheCallerNotFollowed) {
  // A second server shows that the Location target is never contacted.
  LoopbackHttpServer elsewhere;
  elsewhere.start();
  ScriptedReply redirect = ScriptedReply::status_(307);
  redirect.headers = {{"Location", elsewhere.baseUrl() + "/x"}};
  server.script({redirect});
  auto client = BCHttpClient::make(false);
  ClientOutcome out;
  client->sendAsync(server.baseUrl() + "/x", "POST", {{"App-Secret", "SECRET-0123456789"}}, std::string("{}"),
                    recordClient(out));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 307);
  EXPECT_EQ(client->pendingCallCount(), 0u);
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  elsewhere.stop();
}
