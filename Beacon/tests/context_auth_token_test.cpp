// The auth-token history: records and gaps, the cap of 5, validity windows, removal of the oldest
// token, refresh requests, what delegates are told, and storage that fails.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "records_test_support.h"

namespace records_test {
namespace {

using namespace std::chrono_literals;

// Records each token, account and refresh request in the order the context reports them.
class RecordingDelegate : public BCAuthTokenContextDelegate {
 public:
  void authTokenContextDidUpdateAuthToken(BCAuthTokenContext&, const std::optional<std::string>& token) override {
    tokens.push_back(token);
  }
  void authTokenContextDidUpdateAccountId(BCAuthTokenContext&, const std::optional<std::string>& account) override {
    accounts.push_back(account);
  }
  void authTokenContextRefreshAuthTokenForAccountId(BCAuthTokenContext&,
                                                    const std::optional<std::string>& account) override {
    refreshes.push_back(account);
  }
  std::vector<std::optional<std::string>> tokens, accounts, refreshes;
};

class ContextAuthTokenTest : public TelemetryFixture {
 protected:
  void SetUp() override {
    TelemetryFixture::SetUp();
    // The context is the process-wide shared instance, with a new recording delegate attached for
    // each test.
    context = BCAuthTokenContext::sharedInstance();
    delegate = std::make_shared<RecordingDelegate>();
    context->addDelegate(delegate);
  }
  std::shared_ptr<BCAuthTokenContext> context;
  std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(ContextAuthTokenTest, FirstStartWithEmptyStorage) {
  // With empty storage, both the load and the save of the history fail with warnings, nothing is
  // stored, and delegates are told of a null token and a null account.
  context->finishInitialize();
  EXPECT_TRUE(logged(BCLogLevelWarning, "Failed to retrieve history state or none was found."));
  EXPECT_TRUE(logged(BCLogLevelWarning, "Failed to save new history state."));
  EXPECT_FALSE(BCUserDefaults::shared().objectForKey("BCBeaconAuthTokenHistory").has_value());
  EXPECT_EQ(delegate->tokens, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(delegate->accounts, (std::vector<std::optional<std::string>>{std::nullopt}));
  context->finishInitialize();
  EXPECT_EQ(delegate->tokens.size(), 1u) << "once per process";
}

TEST_F(ContextAuthTokenTest, SameTokenTwiceChangesNothing) {
  // The same token with a later expiry causes no notification and adds no record.
  context->setAuthToken("t1", "acc", now() + 1h);
  context->setAuthToken("t1", "acc", now() + 2h);
  EXPECT_EQ(delegate->tokens.size(), 1u);
  EXPECT_EQ(context->authTokenHistory().size(), 1u);
}

TEST_F(ContextAuthTokenTest, HistoryIsStoredEncryptedAndReadBack) {
  context->setAuthToken("secret-token", "acc", now() + 1h);
  auto stored = BCUserDefaults::shared().objectForKey("BCBeaconAuthTokenHistory");
  // The history is stored as bytes under "BCBeaconAuthTokenHistory".
  ASSERT_TRUE(stored && stored->isBytes());
  std::string raw(stored->asBytes()->begin(), stored->asBytes()->end());
  EXPECT_EQ(raw.find("secret-token"), std::string::npos) << "never stored in clear";
  // rfind with position 0 checks that the blob starts with this prefix.
  EXPECT_EQ(raw.rfind("kBCEncryptionKeyTagAlternate/AES/CBC/PKCS7/32:", 0), 0u);
  // Resetting the shared instance makes the next one load the history back from storage.
  BCAuthTokenContext::resetSharedInstance();
  auto reloaded = BCAuthTokenContext::sharedInstance();
  EXPECT_EQ(reloaded->authToken(), "secret-token");
  EXPECT_EQ(reloaded->accountId(), "acc");
}

TEST_F(ContextAuthTokenTest, GapsAfterAnExpiredToken) {
  auto t0 = now();
  context->setAuthToken("A", "alice", t0 + 1h);
  // A expires at t0 + 1 h; B arrives at t0 + 2 h, so a record with a null token covers the gap
  // between them.
  clock().advance(2h);
  context->setAuthToken("B", "bob", now() + 1h);  // a new user after a gap
  auto history = context->authTokenHistory();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1]->authToken(), std::nullopt);
  EXPECT_EQ(history[1]->startTime(), t0 + 1h);
  EXPECT_EQ(history[1]->expiresOn(), now());
  EXPECT_EQ(history[2]->startTime(), now());

  auto bobExpiry = *history[2]->expiresOn();
  clock().advance(3h);
  // B2 is for the same account, so it starts at B's old expiry and no gap record is added: four
  // records, not five.
  context->setAuthToken("B2", "bob", now() + 1h);  // the same user: starts at the old expiry
  history = context->authTokenHistory();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[3]->startTime(), bobExpiry);
  // The account is reported only when it changes: alice, then bob, and not bob again for B2.
  EXPECT_EQ(delegate->accounts, (std::vector<std::optional<std::string>>{"alice", "bob"}));
}

TEST_F(ContextAuthTokenTest, TheSeventhChangeLeavesTheFiveNewest) {
  // Seven tokens one minute apart; with a cap of five, T1 and T2 are dropped.
  for (int i = 1; i <= 7; ++i) {
    clock().advance(1min);
    context->setAuthToken("T" + std::to_string(i), "acc", std::nullopt);
  }
  auto history = context->authTokenHistory();
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history.front()->authToken(), "T3");
  EXPECT_EQ(history.back()->authToken(), "T7");
  EXPECT_TRUE(logged(BCLogLevelDebug, "Size of the token history is exceeded."));
}

TEST_F(ContextAuthTokenTest, ValidityWindows) {
  // An empty history gives a single window with no token, no start and no end.
  auto windows = context->authTokenValidityArray();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].authToken(), std::nullopt);
  EXPECT_EQ(windows[0].startTime(), std::nullopt);
  EXPECT_EQ(windows[0].endTime(), std::nullopt);

  auto tA = now();
  context->setAuthToken("A", "acc", tA + 2h);  // A expires at t2
  clock().advance(1h);
  auto t1 = now();
  context->setAuthToken("B", "acc", t1 + 5h);  // B starts at t1, before t2
  windows = context->authTokenValidityArray();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].authToken(), "A");
  EXPECT_EQ(windows[0].startTime(), tA);
  // A's window ends at t1, when B starts, even though A itself would expire later, at tA + 2 h.
  EXPECT_EQ(windows[0].endTime(), t1);
  EXPECT_EQ(windows[1].authToken(), "B");
  EXPECT_EQ(windows[1].startTime(), t1);
  EXPECT_EQ(windows[1].endTime(), t1 + 5h);
}

TEST_F(ContextAuthTokenTest, RemovingTheOldestToken) {
  context->setAuthToken("A", "acc", std::nullopt);
  // With only one record, which is also the newest, nothing is removed.
  context->removeAuthToken("A");
  EXPECT_EQ(context->authTokenHistory().size(), 1u) << "the newest record is never removed";
  clock().advance(1min);
  context->setAuthToken("B", "acc", std::nullopt);
  // B is the newest record, so it stays.
  context->removeAuthToken("B");
  EXPECT_EQ(context->authTokenHistory().size(), 2u) << "not the oldest";
  // A is now the oldest record, so it is removed.
  context->removeAuthToken("A");
  ASSERT_EQ(context->authTokenHistory().size(), 1u);
  EXPECT_EQ(context->authToken(), "B");
  BCAuthTokenContext::resetSharedInstance();
  // The removal was also written to storage, so a reloaded instance sees it.
  EXPECT_EQ(BCAuthTokenContext::sharedInstance()->authTokenHistory().size(), 1u) << "stored too";
}

TEST_F(ContextAuthTokenTest, RefreshRequestsWithAManualClock) {
  context->setAuthToken("A", "acc", now() + 9min);
  BCAuthTokenValidityInfo nine("A", now(), now() + 9min);
  BCAuthTokenValidityInfo eleven("A", now(), now() + 11min);
  BCAuthTokenValidityInfo open("A", now(), std::nullopt);
  // The threshold lies between 9 and 11 minutes left, and a token with no expiry never counts as
  // expiring soon.
  EXPECT_TRUE(nine.expiresSoon());
  EXPECT_FALSE(eleven.expiresSoon());
  EXPECT_FALSE(open.expiresSoon());
  context->checkIfTokenNeedsToBeRefreshed(eleven);
  context->checkIfTokenNeedsToBeRefreshed(open);
  // Neither a window that is not expiring soon nor a window for a token other than the current one
  // asks for a refresh.
  context->checkIfTokenNeedsToBeRefreshed(BCAuthTokenValidityInfo("other", now(), now() + 1min));
  EXPECT_TRUE(delegate->refreshes.empty());
  context->checkIfTokenNeedsToBeRefreshed(nine);
  // The refresh request carries the current account.
  EXPECT_EQ(delegate->refreshes, (std::vector<std::optional<std::string>>{"acc"}));
  clock().advance(3min);
  // After 3 more minutes, 11 − 3 = 8 minutes remain, which is under the threshold.
  EXPECT_TRUE(eleven.expiresSoon()) << "eight minutes left now";
}

TEST_F(ContextAuthTokenTest, LongAccountIdsAreCutWithoutSplittingACharacter) {
  context->setAuthToken("A", std::string(40, 'a'), std::nullopt);
  ASSERT_EQ(delegate->accounts.size(), 1u);
  // The account reported to delegates is cut from 40 characters to 36.
  EXPECT_EQ(delegate->accounts[0], std::string(36, 'a'));
  // 35 units, then a character outside the basic plane (two units) straddling the limit.
  context->setAuthToken("B", std::string(35, 'b') + "\xF0\x9F\x98\x80" + "tail", std::nullopt);
  ASSERT_EQ(delegate->accounts.size(), 2u);
  // 35 + 2 = 37 units would pass 36, so the cut drops the whole character and keeps 35.
  EXPECT_EQ(delegate->accounts[1], std::string(35, 'b'));
  EXPECT_EQ(context->accountId(), std::string(35, 'b') + "\xF0\x9F\x98\x80" + "tail") << "kept whole";
}

TEST_F(ContextAuthTokenTest, AHistoryThatCannotBeSavedIsNotToldToDelegates) {
  context->setAuthToken("A", "acc", std::nullopt);
  auto storedBefore = BCUserDefaults::shared().objectForKey("BCBeaconAuthTokenHistory");
  delegate->tokens.clear();
  // Rotation to the other key is due, and its new key cannot be saved: the store is open to others.
  clock().advance(std::chrono::hours(24 * 366));
  ASSERT_EQ(::chmod(secrets_->folder().c_str(), 0755), 0);
  context->setAuthToken("B", "acc", std::nullopt);
  ::chmod(secrets_->folder().c_str(), 0700);
  EXPECT_TRUE(delegate->tokens.empty()) << "B is not in force";
  EXPECT_EQ(context->authToken(), "A");
  // The stored blob is left unchanged by the failed save.
  EXPECT_EQ(BCUserDefaults::shared().objectForKey("BCBeaconAuthTokenHistory"), storedBefore);

  context->setAuthToken("B", "acc", std::nullopt);
  // The retry succeeds and is reported to delegates once.
  EXPECT_EQ(delegate->tokens, (std::vector<std::optional<std::string>>{"B"}));
}

TEST_F(ContextAuthTokenTest, ACorruptStoredBlobGivesAnEmptyHistory) {
  // A four-byte blob that does not load as a history.
  BCUserDefaults::shared().setObject(platform::Value(platform::Bytes{1, 2, 3, 4}), "BCBeaconAuthTokenHistory");
  BCAuthTokenContext::resetSharedInstance();
  EXPECT_TRUE(BCAuthTokenContext::sharedInstance()->authTokenHistory().empty());
  EXPECT_TRUE(logged(BCLogLevelWarning, "Failed to retrieve history state or none was found."));
}

TEST_F(ContextAuthTokenTest, ReadersRunBesideWriters) {
  std::atomic<bool> done{false};
  // This thread keeps reading windows, the token and the account while the main thread writes 40
  // tokens.
  std::thread reader([&] {
    while (!done) {
      for (const auto& window : context->authTokenValidityArray()) (void)window.authToken();
      (void)context->authToken();
      (void)context->accountId();
    }
  });
  for (int i = 0; i < 40; ++i) context->setAuthToken("T" + std::to_string(i), "acc", std::nullopt);
  done = true;
  reader.join();
  // After all the writes, the last token set is the current one.
  EXPECT_EQ(context->authToken(), "T39");
}

}  // namespace
}  // namespace records_test
