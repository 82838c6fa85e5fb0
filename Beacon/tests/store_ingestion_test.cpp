/*
 * Drives the HTTP ingestion classes against the fixture's loopback server and manual executor.
 * Each test queues a batch with sendAsync and pumps the executor until the recorded completion
 * handler has run. It then checks the captured requests, the completion's error and the
 * ingestion's enabled, paused and pending-call state. Retry tests wait until a call's timer is
 * armed and then fire it with fireArmedTimer, so retry counts are checked step by step rather than
 * by waiting in real time. The later tests call BCIngestionCall, BCHttpUtil and BCCompression
 * directly, without a server.
 */
#include <zlib.h>

#include "Beacon/Internals/Network/BCCompression.h"
#include "Beacon/Internals/Network/BCHttpUtil.h"
#include "Beacon/Internals/Model/BCCSExtensionRecords.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCTicketCache.h"
#include "Beacon/tests/store_ingestion_support.h"

using namespace std::chrono_literals;

namespace {

// Reads the HTTP status kept in the error's userInfo under the connection HTTP code key. It
// returns -1 when the key is absent or the value does not convert to int64, so a comparison with a
// real status fails instead of throwing.
std::int64_t httpCodeOf(const platform::Error& e) {
  auto it = e.userInfo.find(kBCConnectionHttpCodeErrorKey);
  return it == e.userInfo.end() ? -1 : it->second.toInt64().value_or(-1);
}

}  // namespace

TEST_F(IngestionFixture, BeaconHeadersExactly) {
  auto ingestion = beacon("SECRET-0123456789");
  // Covers a present token, no token (nullopt) and an empty string. Each send waits for its own
  // completion, so the server records the requests in this order, which the indexed checks on
  // requests[0..2] rely on.
  SendOutcome withToken, withoutToken, emptyToken;
  ingestion->sendAsync(container("b1"), std::string("tok-1"), record(withToken));
  ASSERT_TRUE(pumpUntil([&] { return withToken.calls == 1; }));
  ingestion->sendAsync(container("b2"), std::nullopt, record(withoutToken));
  ASSERT_TRUE(pumpUntil([&] { return withoutToken.calls == 1; }));
  ingestion->sendAsync(container("b3"), std::string(), record(emptyToken));
  ASSERT_TRUE(pumpUntil([&] { return emptyToken.calls == 1; }));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/logs");
    EXPECT_EQ(r.query, "api-version=1.0.0");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Install-ID"), "INSTALL-ID-1");
    EXPECT_EQ(r.header("App-Secret"), "SECRET-0123456789");
    // These bodies are below the gzip threshold tested further down, so no Content-Encoding is
    // expected, and no Cookie header may ever be sent.
    EXPECT_FALSE(r.header("Content-Encoding"));
    EXPECT_FALSE(r.header("Cookie"));
  }
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  // Only a non-empty token yields a Bearer header; the empty string is handled like nullopt.
  EXPECT_FALSE(requests[1].header("Authorization"));
  EXPECT_FALSE(requests[2].header("Authorization"));
  EXPECT_FALSE(withToken.error);
  EXPECT_EQ(withToken.callId, "b1");  // the batch id is the call id
  EXPECT_EQ(ingestion->pendingCallCount(), 0u);
}

TEST_F(IngestionFixture, CollectorHeadersAndOneLogPerLine) {
  auto ingestion = track(std::make_shared<BCCollectorIngestion>(
      server.baseUrl(), BC_Reachability::reachabilityForInternetConnection(), BCHttpIngestion::defaultRetryIntervals(),
      [](const std::string& key) -> std::optional<std::string> {
        // The lookup answers only k1; k2 returns nullopt, so the Tickets header must list k1
        // alone.
        if (key == "k1") return std::string("ticket-without-colon");
        return std::nullopt;
      }));
  std::vector<BCLogPtr> logs;
  for (int i = 0; i < 3; ++i) {
    auto log = BCStoreTestLog::make("cs" + std::to_string(i), platform::Date(std::chrono::seconds(1700000000)));
    // Log 0 carries tokenA twice, and logs 1 and 2 carry tokenA and tokenB, so duplicates within
    // one log and across logs must collapse to two keys.
    log->setTransmissionTargetTokens({"tokenA-1234567890", i ? "tokenB-abcdefghij" : "tokenA-1234567890"});
    logs.push_back(log);
  }
  // A Common Schema log whose protocol extension names ticket keys k1 and k2 is what makes the
  // ingestion consult the ticket lookup.
  auto ticketed = std::make_shared<BCCommonSchemaLog>();
  ticketed->setVer("3.0");
  ticketed->setName("ticketed");
  ticketed->setTimestamp(platform::Date(std::chrono::seconds(1700000000)));
  auto protocol = std::make_shared<BCProtocolExtension>();
  protocol->setTicketKeys(std::vector<std::string>{"k1", "k2"});
  auto ext = std::make_shared<BCCSExtensions>();
  ext->setProtocolExt(protocol);
  ticketed->setExt(ext);
  logs.push_back(ticketed);
  SendOutcome out;
  ingestion->sendAsync(std::make_shared<BCLogContainer>("batch", logs), std::nullopt, record(out));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.path, "/Collector/1.0");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.header("Content-Type"), "application/x-json-stream; charset=utf-8");
  EXPECT_EQ(r.header("Client-Version"), "ACS-iOS-ObjectiveC-no-2.5.1-no");
  EXPECT_EQ(r.header("apikey"), "tokenA-1234567890,tokenB-abcdefghij");  // each token once
  EXPECT_EQ(r.header("Tickets"), R"({"k1":"ticket-without-colon"})");
  // Upload-Time is compared as milliseconds: the logs' 1700000000 s timestamp times 1000 is the
  // lower bound, so any current clock passes.
  auto uploadTime = std::stoll(r.header("Upload-Time").value_or("0"));
  EXPECT_GT(uploadTime, 1700000000000LL);
  // Four logs give four lines, each ending in a newline, the last one included.
  ASSERT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4);
  EXPECT_EQ(r.body.back(), '\n');
  // The first line equals log 0 serialized without pretty printing, so each line is compact JSON
  // in container order.
  EXPECT_EQ(r.body.substr(0, r.body.find('\n')),
            *std::static_pointer_cast<BCAbstractLog>(logs[0])->serializeLogWithPrettyPrinting(false));
  // Ticket masking keeps the keys and replaces each value with ***.
  EXPECT_EQ(BCCollectorIngestion::obfuscateTickets(*r.header("Tickets")), R"({"k1":"***"})");
  // Each comma-separated token keeps its last 8 characters: tokenA-1234567890 has 17 characters,
  // so it becomes 9 stars plus 34567890, while "short" becomes 5 stars.
  EXPECT_EQ(BCCollectorIngestion::obfuscateTargetTokens("tokenA-1234567890,short"), "*********34567890,*****");
}

TEST_F(IngestionFixture, BodyIsGzippedFrom1400BytesAndInflatesToTheExactJson) {
  auto ingestion = beacon();
  // The two sizes straddle the threshold: 1399 bytes go plain and 1400 go gzipped, so the cut-off
  // is 1400 inclusive.
  auto small = containerOfSize("small", 1399);
  auto large = containerOfSize("large", 1400);
  ASSERT_EQ(small->serializeLog()->size(), 1399u);
  ASSERT_EQ(large->serializeLog()->size(), 1400u);
  SendOutcome a, b;
  ingestion->sendAsync(small, std::nullopt, record(a));
  ingestion->sendAsync(large, std::nullopt, record(b));
  ASSERT_TRUE(pumpUntil([&] { return a.calls == 1 && b.calls == 1; }));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // body holds the decoded payload, so its size tells the two requests apart whatever order they
    // arrived in.
    bool isLarge = r.body.size() == 1400;
    EXPECT_EQ(r.bodyWasGzip, isLarge);
    EXPECT_EQ(r.header("Content-Encoding").has_value(), isLarge);
    EXPECT_EQ(r.body, *(isLarge ? large : small)->serializeLog());
    if (isLarge) {
      // rawBody is the bytes on the wire; the compressed form must be smaller than the 1400 JSON
      // bytes.
      EXPECT_LT(r.rawBody.size(), 1400u);
    }
  }
}

// 503 every time: one send and three retries, then one completion with the HTTP error, the
// ingestion disabled and the stored logs kept (no fatal error).
TEST_F(IngestionFixture, ServiceUnavailableEveryTimeExhaustsRetriesAndKeepsLogs) {
  // The default reply answers every request with 503, retries included.
  server.setDefaultReply(ScriptedReply::status_(503));
  auto ingestion = beacon();
  auto delegate = std::make_shared<RecordingIngestionDelegate>();
  ingestion->addDelegate(delegate);
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  // Attempt n waits for an armed timer and expects n requests so far, then fires that timer. The
  // loop therefore sees 1, 2 and 3 requests, and the final timer yields the 4th.
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(pumpUntil([&] {
      auto call = ingestion->pendingCall("b");
      return call && call->hasPendingTimer();
    })) << attempt;
    EXPECT_EQ(server.requestCount(), attempt);
    ASSERT_TRUE(fireArmedTimer(1200s)) << attempt;  // no retry waits longer
  }
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  // settle lets any remaining timer or send run, so the counts below also show that nothing
  // further happens after completion.
  settle();
  EXPECT_EQ(server.requestCount(), 4u);
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain, kBCErrorDomain);
  EXPECT_EQ(out.error->code, kBCConnectionHttpErrorCode);
  EXPECT_EQ(httpCodeOf(*out.error), 503);
  // Used-up recoverable retries disable the ingestion through one delegate pause, not a fatal
  // error, which is how the stored logs are kept.
  EXPECT_FALSE(ingestion->isEnabled());
  EXPECT_EQ(delegate->fatalErrors, 0);
  EXPECT_EQ(delegate->pauses, 1);
}

// A non-2xx status that is not worth retrying ends the upload after one request. A redirect is
// one of them: following it would hand the application secret, the install id and the batch to
// the host it names, so the upload never does.
TEST_F(IngestionFixture, BadRequestAndRedirectAreFatalAfterOneRequest) {
  // This second loopback server is the host the 307 Location names; it must receive no request.
  LoopbackHttpServer elsewhere;
  elsewhere.start();
  for (int status : {400, 307}) {
    SCOPED_TRACE(status);
    ScriptedReply reply = ScriptedReply::status_(status);
    if (status == 307) reply.headers = {{"Location", elsewhere.baseUrl() + "/logs?api-version=1.0.0"}};
    server.setDefaultReply(reply);
    // The main server's count carries over between loop iterations, so the check is made relative
    // to this value.
    const auto requestsBefore = server.requestCount();
    auto ingestion = beacon();
    auto delegate = std::make_shared<RecordingIngestionDelegate>();
    ingestion->addDelegate(delegate);
    SendOutcome out;
    ingestion->sendAsync(container("b"), std::nullopt, record(out));
    ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
    // Advancing an hour would fire any retry timer, so the unchanged count shows that none was
    // armed.
    executor.advance(3600s);
    settle();
    EXPECT_EQ(server.requestCount(), requestsBefore + 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, kBCConnectionHttpErrorCode);
    EXPECT_EQ(httpCodeOf(*out.error), status);
    // A non-recoverable status reaches the delegate as exactly one fatal error and leaves no
    // pending call behind.
    EXPECT_EQ(delegate->fatalErrors, 1);
    EXPECT_FALSE(ingestion->isEnabled());
    EXPECT_EQ(ingestion->pendingCallCount(), 0u);
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  elsewhere.stop();
}

// The service accepted the batch: any 2xx is success, never an error that deletes every log.
TEST_F(IngestionFixture, Every2xxIsSuccess) {
  // 201, 202 and 204 are included because success is the whole 2xx range, not only 200.
  for (int status : {200, 201, 202, 204}) {
    SCOPED_TRACE(status);
    // Queues one scripted reply per iteration for that iteration's single request.
    server.script({ScriptedReply::status_(status)});
    auto ingestion = beacon();
    auto delegate = std::make_shared<RecordingIngestionDelegate>();
    ingestion->addDelegate(delegate);
    SendOutcome out;
    ingestion->sendAsync(container("b" + std::to_string(status)), std::nullopt, record(out));
    ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.response->statusCode, status);
    EXPECT_EQ(delegate->fatalErrors, 0);
    EXPECT_TRUE(ingestion->isEnabled());
  }
}

// 429: the retry waits at least half of its interval and at most the whole of it; the
// warning names attempt #0.
TEST_F(IngestionFixture, TooManyRequestsDelaysWithinTheirBounds) {
  server.setDefaultReply(ScriptedReply::status_(429));
  // Warning level is needed for the attempt message checked at the end to be logged.
  BCLogger::setCurrentLogLevel(BCLogLevelWarning);
  auto ingestion = beacon();
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  // The retry intervals the fixture's ingestion is expected to use, one per retry.
  const std::chrono::seconds intervals[] = {10s, 300s, 1200s};
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(pumpUntil([&] {
      auto call = ingestion->pendingCall("b");
      return call && call->hasPendingTimer();
    }));
    std::size_t before = server.requestCount();
    // The two advances add up to exactly one interval: for attempt 0, 4.999 s with no request,
    // then 5.001 s by which the timer must have fired. This pins the delay to [interval/2,
    // interval].
    executor.advance(intervals[attempt] / 2 - 1ms);
    settle();
    EXPECT_EQ(server.requestCount(), before) << "retry " << attempt << " came too early";
    ASSERT_TRUE(fireArmedTimer(intervals[attempt] / 2 + 1ms)) << "retry " << attempt << " came too late";
    ASSERT_TRUE(pumpUntil([&] { return server.requestCount() == before + 1; }))
        << "retry " << attempt << " was not sent";
  }
  // The last retry is answered 429 too: the retries are used up.
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(httpCodeOf(*out.error), 429);
  EXPECT_EQ(server.requestCount(), 4u);
  // Attempts are numbered from 0 in the warning.
  EXPECT_TRUE(loggedContains("Call attempt #0 failed with status code: 429"));
}

// A reset while the network is up is counted against the retries instead of waiting forever.
TEST_F(IngestionFixture, ConnectionResetWhileNetworkUpIsRetriedAndCounted) {
  server.setDefaultReply(ScriptedReply::reset());
  auto ingestion = beacon();
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(pumpUntil([&] {
      auto call = ingestion->pendingCall("b");
      return call && call->hasPendingTimer();
    })) << attempt;
    ASSERT_TRUE(fireArmedTimer(1200s)) << attempt;
  }
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_EQ(server.requestCount(), 4u);
  ASSERT_TRUE(out.error);
  // The error is the connection-lost URL error, not an HTTP status; the status is streamed only to
  // help diagnose a failure.
  EXPECT_EQ(out.error->code, platform::url_error::kNetworkConnectionLost) << "HTTP status " << httpCodeOf(*out.error);
  EXPECT_FALSE(ingestion->isEnabled());  // disabled, logs kept
}

// A reply far past what an upload's status needs (256 MiB here) is cut off at the ingestion's
// limit: the attempt fails and is retried, rather than being held whole and taken as success.
TEST_F(IngestionFixture, HugeReplyIsCutOffAndTheUploadRetried) {
  // 256 << 20 is 256 MiB, far above the ingestion's reply limit.
  server.script({ScriptedReply::stream(std::uint64_t{256} << 20)});
  auto ingestion = beacon();
  // Debug level so the cut-off message checked below is logged.
  BCLogger::setCurrentLogLevel(BCLogLevelDebug);
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  ASSERT_TRUE(pumpUntil([&] {
    auto call = ingestion->pendingCall("b");
    // Stops on either outcome, so a wrongly accepted reply is reported by the next check instead
    // of as a timeout.
    return out.calls > 0 || (call && call->hasPendingTimer());
  }));
  EXPECT_EQ(out.calls, 0) << "the huge reply was taken as the upload's answer";
  EXPECT_TRUE(loggedContains("larger than " + std::to_string(BCHttpIngestion::kMaxReplyBytes) + " bytes"));
  // Once the client drops the oversized reply, the server's stream must end having sent under 64
  // MiB, so the client stopped reading well before the whole reply.
  ASSERT_TRUE(server.waitForStreamsToEnd(15s));
  EXPECT_LT(server.bytesStreamed(), std::uint64_t{64} << 20);
  // Fires the first retry, which gets the default reply.
  ASSERT_TRUE(fireArmedTimer(1200s));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_FALSE(out.error);  // the retry got the default 200
  EXPECT_EQ(server.requestCount(), 2u);
}

// An app secret or auth token holding CR or LF would add headers to the upload. No request is
// made: each attempt fails with an error naming the header, and once the retries run out the
// ingestion is disabled with its logs kept.
TEST_F(IngestionFixture, SecretOrTokenWithLineBreaksSendsNothing) {
  // One case per header that could carry the line break.
  struct Case {
    std::string secret;
    std::optional<std::string> token;
    // The quoted header name that the error description must contain.
    const char* header;
  };
  const Case cases[] = {
      {"0123456789abcdef\r\nX-Evil-Secret: 1", std::nullopt, "\"App-Secret\""},
      {"0123456789abcdef-SECRET-12345678", std::string("token\r\nX-Evil-Token: 1"), "\"Authorization\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto ingestion = beacon(c.secret);
    SendOutcome out;
    ingestion->sendAsync(container("b"), c.token, record(out));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_TRUE(pumpUntil([&] {
        auto call = ingestion->pendingCall("b");
        return call && call->hasPendingTimer();
      })) << attempt;
      ASSERT_TRUE(fireArmedTimer(1200s)) << attempt;
    }
    ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
    ASSERT_TRUE(out.error);
    // Each attempt fails locally with a bad-URL error before anything is sent, yet it still
    // consumes the retry series.
    EXPECT_EQ(out.error->code, platform::url_error::kBadURL);
    EXPECT_NE(out.error->description.find(c.header), std::string::npos) << out.error->description;
    EXPECT_FALSE(ingestion->isEnabled());
  }
  // Counted over both cases: neither ingestion ever reached the server.
  EXPECT_EQ(server.requestCount(), 0u);
}

// With the network really down the call waits, uncounted, and goes out on the next resume.
TEST_F(IngestionFixture, ConnectionLostWhileNetworkDownWaitsForResume) {
  // Only the first request is reset; the resend after resume gets the default reply.
  server.script({ScriptedReply::reset()});
  auto ingestion = beacon();
  auto delegate = std::make_shared<RecordingIngestionDelegate>();
  ingestion->addDelegate(delegate);
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  // Reachability is cleared after the server has the request, so when the reset is handled the
  // network reads as down.
  network->setFlags(0);
  ASSERT_TRUE(pumpUntil([&] {
    auto call = ingestion->pendingCall("b");
    // submitted being false means the call is parked until resume rather than scheduled for retry.
    return delegate->pauses == 1 && call && !call->submitted;
  }));
  auto call = ingestion->pendingCall("b");
  // The lost connection counted no retry and armed no timer.
  EXPECT_EQ(call->retryCount(), 0u);
  EXPECT_FALSE(call->hasPendingTimer());
  EXPECT_EQ(out.calls, 0);
  // Restoring reachability resumes the ingestion, which resends the parked call.
  network->setFlags(platform::reachability_flags::kReachable);
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(delegate->resumes, 1);
}

TEST_F(IngestionFixture, ServerThatNeverAnswersTimesOutAndIsRetried) {
  server.script({ScriptedReply::neverAnswer()});
  auto ingestion = beacon();
  // A short timeout makes the never-answered request fail quickly in real time.
  ingestion->setRequestTimeout(300ms);
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  ASSERT_TRUE(pumpUntil([&] {
    auto call = ingestion->pendingCall("b");
    return call && call->hasPendingTimer();
  }));
  // The timeout was counted as one retry.
  EXPECT_EQ(ingestion->pendingCall("b")->retryCount(), 1u);
  EXPECT_EQ(out.calls, 0);
  // 10 s covers the first retry's delay, which is at most its whole interval.
  executor.advance(10s);
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_FALSE(out.error);  // the second attempt got the default 200
}

TEST_F(IngestionFixture, ResendingARunningCallIdStartsNoDuplicateUpload) {
  ScriptedReply slow = ScriptedReply::status_(200);
  // The 150 ms delay keeps the first upload in flight while the same id is sent again.
  slow.delay = 150ms;
  server.setDefaultReply(slow);
  auto ingestion = beacon();
  SendOutcome first, second;
  ingestion->sendAsync(container("same"), std::nullopt, record(first));
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  ingestion->sendAsync(container("same"), std::nullopt, record(second));
  ASSERT_TRUE(pumpUntil([&] { return first.calls == 1; }));
  settle();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(second.calls, 0);  // the new handler is dropped, as for any pending call id
}

// Calls dropped by a disable with deletion never send their deleted logs after a re-enable.
TEST_F(IngestionFixture, DisableWithDeletionCancelsRetryTimers) {
  server.script({ScriptedReply::status_(503)});
  auto ingestion = beacon();
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  ASSERT_TRUE(pumpUntil([&] {
    auto call = ingestion->pendingCall("b");
    return call && call->hasPendingTimer();
  }));
  // Disables with deletion, which drops the pending call together with its armed timer.
  ingestion->setEnabled(false, true);
  EXPECT_EQ(ingestion->pendingCallCount(), 0u);
  // The dropped call is completed once, as cancelled, so its caller stops waiting for it.
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->code, kBCConnectionPausedErrorCode);
  ingestion->setEnabled(true, false);  // the notifier's first notification resumes
  executor.runUntilIdle();
  EXPECT_FALSE(ingestion->isPaused());
  executor.advance(3600s);
  settle();
  EXPECT_EQ(server.requestCount(), 1u);
  // No timer remains, so the dropped call's retry can never fire.
  EXPECT_EQ(executor.pendingTimers(), 0u);
  EXPECT_EQ(out.calls, 1);  // never retried, never completed again
}

TEST_F(IngestionFixture, PausedIngestionKeepsCallsUntilResume) {
  auto ingestion = beacon();
  auto delegate = std::make_shared<RecordingIngestionDelegate>();
  ingestion->addDelegate(delegate);
  ingestion->pause();
  // Pausing while already paused must not notify the delegate again.
  ingestion->pause();
  EXPECT_EQ(delegate->pauses, 1);
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  settle();
  EXPECT_EQ(server.requestCount(), 0u);
  ingestion->resume();
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(IngestionFixture, InvalidContainerIsReportedAtOnce) {
  auto ingestion = beacon();
  SendOutcome out;
  // A container with no logs is invalid. The handler runs synchronously inside sendAsync, so no
  // pumping is needed.
  auto empty = std::make_shared<BCLogContainer>("empty", std::vector<BCLogPtr>{});
  ingestion->sendAsync(empty, std::nullopt, record(out));
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kBCLogInvalidContainerErrorCode);
  EXPECT_EQ(out.callId, "empty");
  EXPECT_EQ(ingestion->pendingCallCount(), 0u);
}

TEST_F(IngestionFixture, NoSecretNoRequestUntilItIsSet) {
  // An empty secret leaves the ingestion not ready, and the call is kept pending, neither sent nor
  // failed.
  auto ingestion = beacon("");
  EXPECT_FALSE(ingestion->isReadyToSend());
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::nullopt, record(out));
  settle();
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(ingestion->pendingCallCount(), 1u);
}

// At verbose level nothing secret reaches the log in clear.
TEST_F(IngestionFixture, VerboseLogMasksSecretTokenAndBodyValues) {
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  const std::string secret = "abcdefgh-1234-5678-9abc-SECRETSECRET";
  // The token value holds an escaped quote, so masking must skip it; the loop below checks that
  // en-value, the part after the quote, never appears.
  ScriptedReply reply = ScriptedReply::status_(
      200, R"({"token":"tok\"en-value","access_token":"AT-VALUE","redirect_uri":"https://x/cb","n":1})");
  server.script({reply});
  auto ingestion = beacon(secret);
  SendOutcome out;
  ingestion->sendAsync(container("b"), std::string("BEARER-VALUE"), record(out));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  // The secret is 36 characters long: it keeps its last 8, ETSECRET, behind 28 stars.
  EXPECT_TRUE(loggedContains("App-Secret = " + std::string(28, '*') + "ETSECRET"));
  EXPECT_TRUE(loggedContains("Authorization = Bearer ***"));
  EXPECT_TRUE(loggedContains("\"access_token\": \"***\""));
  EXPECT_TRUE(loggedContains("\"redirect_uri\": \"***\""));
  // logMutex is held while iterating logged.
  std::lock_guard<std::mutex> lock(logMutex);
  for (const auto& m : logged) {
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
    EXPECT_EQ(m.find("BEARER-VALUE"), std::string::npos) << m;
    EXPECT_EQ(m.find("AT-VALUE"), std::string::npos) << m;
    EXPECT_EQ(m.find("en-value"), std::string::npos) << m;
    EXPECT_EQ(m.find("https://x/cb"), std::string::npos) << m;
  }
}

// ---- calls without a server ----

namespace {

// A delegate whose "request" completes at once with 503, as a very fast server would.
class InstantReplyDelegate : public BCIngestionCallDelegate {
 public:
  // Completes the call with 503 inside the send itself, so the call arms its next timer before
  // sendCallAsync returns.
  void sendCallAsync(const std::shared_ptr<BCIngestionCall>& call) override {
    ++sends;
    platform::HttpResponse response;
    response.statusCode = 503;
    call->callCompleted(response, std::string(), std::nullopt);
  }
  // Records each final result the call reports.
  void callCompletedWithResult(BCIngestionCall&, std::int64_t result) override { results.push_back(result); }
  bool isNetworkReachable() override { return true; }
  int sends = 0;
  std::vector<std::int64_t> results;
};

}  // namespace

// The fired timer is cancelled before the call is sent, so the timer a fast reply arms during
// the send stays armed and the series goes on.
TEST(StoreIngestionCall, FastReplyDuringTimerFiringKeepsTheNextTimer) {
  platform::ManualExecutor executor;
  auto delegate = std::make_shared<InstantReplyDelegate>();
  // Three 10 s intervals; the completion below starts the series as if a first attempt had failed
  // with 503.
  auto call = std::make_shared<BCIngestionCall>(std::vector<BCIngestionCall::Interval>{10s, 10s, 10s});
  call->delegate = delegate;
  call->callId = "c";
  platform::HttpResponse first;
  first.statusCode = 503;
  call->callCompleted(first, std::string(), std::nullopt);
  for (int i = 1; i <= 2; ++i) {
    while (delegate->sends < i) executor.advance(1s);
    EXPECT_EQ(delegate->sends, i);
    EXPECT_TRUE(call->hasPendingTimer()) << "the series stalled after firing " << i;
  }
  // After the third send the retries are used up, so exactly one result is reported: the
  // recoverable-error one.
  executor.advance(20s);
  EXPECT_EQ(delegate->results, std::vector<std::int64_t>{kBCIngestionCallResultRecoverableError});
}

TEST(StoreIngestionCall, RetryDelayBoundsAndEmptyIntervals) {
  BCIngestionCall call({10s, 300s, 1200s});
  for (int i = 0; i < 200; ++i) {
    // Retry count 1 uses the 300 s interval, and the delay falls in [150 s, 300 s). Taking 200
    // samples exercises the random spread.
    auto d = call.delayForRetryCount(1);
    EXPECT_GE(d, 150s);
    EXPECT_LT(d, 300s);
  }
  // Past the last interval the delay is zero.
  EXPECT_EQ(call.delayForRetryCount(3), 0ms);
  BCIngestionCall none({});
  // With no intervals the call is already at its maximum retries.
  EXPECT_TRUE(none.hasReachedMaxRetries());
}

TEST(StoreHttpUtil, ClassificationAndMasking) {
  // Statuses 0, 408, 429, 500 and 503 are recoverable, while 499, 400, 401, 200 and -1 are not.
  for (auto [status, recoverable] : std::vector<std::pair<int, bool>>{{0, true},
                                                                      {408, true},
                                                                      {429, true},
                                                                      {500, true},
                                                                      {503, true},
                                                                      {499, false},
                                                                      {400, false},
                                                                      {401, false},
                                                                      {200, false},
                                                                      {-1, false}})
    EXPECT_EQ(BCHttpUtil::isRecoverableError(status), recoverable) << status;
  EXPECT_TRUE(BCHttpUtil::isSuccessStatusCode(204));
  EXPECT_FALSE(BCHttpUtil::isSuccessStatusCode(300));
  // The same codes count as no-internet or SSL errors only in the URL error domain; the last check
  // shows that a matching code in another domain is rejected.
  EXPECT_TRUE(BCHttpUtil::isNoInternetConnectionError(platform::Error(platform::kURLErrorDomain, -1009, "")));
  EXPECT_TRUE(BCHttpUtil::isNoInternetConnectionError(platform::Error(platform::kURLErrorDomain, -1005, "")));
  EXPECT_TRUE(BCHttpUtil::isSSLConnectionError(platform::Error(platform::kURLErrorDomain, -1202, "")));
  EXPECT_FALSE(BCHttpUtil::isSSLConnectionError(platform::Error(kBCErrorDomain, -1202, "")));

  const std::string secret36 = "12345678-aaaa-bbbb-cccc-0123456789ab";
  // A 36-character secret keeps its last 8 characters, while an 8-character secret is fully
  // starred.
  EXPECT_EQ(BCHttpUtil::hideSecret(secret36), std::string(28, '*') + "456789ab");
  EXPECT_EQ(BCHttpUtil::hideSecret("12345678"), "********");
  // The Bearer prefix survives masking, and a bare token becomes ***.
  EXPECT_EQ(BCHttpUtil::hideAuthToken("Bearer abc.def"), "Bearer ***");
  EXPECT_EQ(BCHttpUtil::hideAuthToken("abc"), "***");
  // Values of secret-like JSON keys are masked even with spaces around the colon and an escaped
  // quote inside.
  EXPECT_EQ(BCHttpUtil::hideSecretsInPayload(R"(x "refresh_token" : "a\"b" y)"), R"(x "refresh_token" : "***" y)");
}

TEST(StoreCompression, GzipRoundTripsThroughZlib) {
  std::string input;
  // 2000 small JSON objects give input that compresses well.
  for (int i = 0; i < 2000; ++i) input += "{\"n\":" + std::to_string(i) + "}";
  auto gz = BCCompression::compressData(input);
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  z_stream zs{};
  // Window bits 31 (15 plus 16) tell zlib to expect a gzip header.
  ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
  // The output buffer is exactly the input size, so Z_STREAM_END together with the equality check
  // shows the whole input was restored.
  std::string out(input.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(gz->data());
  zs.avail_in = static_cast<uInt>(gz->size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflateEnd(&zs);
  EXPECT_EQ(out, input);
  // Empty input yields no compressed data.
  EXPECT_FALSE(BCCompression::compressData(""));
}

TEST_F(IngestionFixture, RetargetingKeepsTheQueryAndRefusesBadUrls) {
  auto ingestion = beacon();
  // User info, port and base path survive, and the /logs path and api-version query are appended.
  ingestion->setBaseURL("https://user:pw@logs.example:8443/base");
  EXPECT_EQ(ingestion->sendURL(), "https://user:pw@logs.example:8443/base/logs?api-version=1.0.0");
  // An unparsable URL is refused, and the previous send URL stays.
  ingestion->setBaseURL("not a url");
  EXPECT_EQ(ingestion->sendURL(), "https://user:pw@logs.example:8443/base/logs?api-version=1.0.0");
  platform::HttpResponse response;
  response.headers = {{"X-Other", "1"}, {"ETAG", "\"abc\""}};
  // The ETag lookup ignores header case: ETAG matches.
  EXPECT_EQ(BCHttpIngestion::eTagFromResponse(response), "\"abc\"");
}

TEST_F(IngestionFixture, CollectorTicketsComeFromTheSharedCache) {
  // The ticket goes into the process-wide cache, and the ingestion is built without its own
  // lookup.
  BCTicketCache::sharedInstance().setTicket(std::string("p:secret"), "shared-key");
  auto ingestion = track(std::make_shared<BCCollectorIngestion>(server.baseUrl()));
  auto cs = std::make_shared<BCCommonSchemaLog>();
  cs->setVer("3.0");
  cs->setName("event");
  cs->setTimestamp(records_test::sampleTime());
  auto protocol = std::make_shared<BCProtocolExtension>();
  protocol->setTicketKeys(std::vector<std::string>{"shared-key"});
  auto ext = std::make_shared<BCCSExtensions>();
  ext->setProtocolExt(protocol);
  cs->setExt(ext);
  SendOutcome out;
  ingestion->sendAsync(std::make_shared<BCLogContainer>("t", std::vector<BCLogPtr>{cs}), std::nullopt, record(out));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_EQ(server.requests().at(0).header("Tickets"), R"({"shared-key":"p:secret"})");
  // Clearing the shared cache keeps this ticket out of later tests.
  BCTicketCache::sharedInstance().clearCache();
}
