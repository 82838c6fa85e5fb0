// The alerts of a first launch that nobody waits on (the update check's outcome, a switcher key
// another program holds) arrive in any order, what's new on its timer among them: they come up one
// at a time, in the order they came, each once the one before was answered.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "platform/data/result.h"
#include "shell/app_delegate.h"
#include "shell/common/switcher_trigger.h"
#include "shell/news_window.h"
#include "shell/tests/shell_fixture.h"

using namespace std::chrono_literals;

namespace {

enum class Arrival { UpdateOutcome, RefusedKey, WhatsNew };

std::string nameOf(Arrival a) {
  switch (a) {
    case Arrival::UpdateOutcome: return "UpdateOutcome";
    case Arrival::RefusedKey: return "RefusedKey";
    case Arrival::WhatsNew: return "WhatsNew";
  }
  return "";
}

void PrintTo(Arrival a, std::ostream* os) { *os << nameOf(a); }

// Every order of arrival of the three.
std::vector<std::vector<Arrival>> everyOrder() {
  std::vector<Arrival> order = {Arrival::UpdateOutcome, Arrival::RefusedKey, Arrival::WhatsNew};
  std::vector<std::vector<Arrival>> all;
  do all.push_back(order);
  while (std::next_permutation(order.begin(), order.end()));
  return all;
}

bool isUpdateAlert(const Alert& a) { return a.oneAtATime == UpdateChecker::kAlertName; }
bool isRefusedKeyAlert(const Alert& a) { return a.messageText.rfind("The key combination ", 0) == 0; }

class ShellLaunchAlerts : public ShellFixture, public ::testing::WithParamInterface<std::vector<Arrival>> {};

// The person at the screen takes a while over the first alert: everything else arrives while it
// waits for its answer (as it would in the alert's modal loop), and a second "Check for Updates..."
// is chosen meanwhile. Whatever the order, no alert comes up while another waits, each comes once,
// in the order it arrived, and the update check's outcome is announced once its alert is answered.
TEST_P(ShellLaunchAlerts, ComeOneAtATimeWhateverTheirOrderOfArrival) {
  const std::vector<Arrival> order = GetParam();
  auto d = std::make_unique<AppDelegate>();
  d->setMoveOffer([] {});
  d->applicationDidFinishLaunching();  // a first launch: what's new is due in 2 s
  ASSERT_TRUE(d->whatsNewPending());
  // The window manager holds every combination the switcher could take.
  SwitcherTrigger trigger(
      [](platform::CGEventFlags) -> platform::Result<void> {
        return platform::Error("Grab", 1, "another program holds it");
      },
      [] {}, [] {});

  size_t next = 0;
  std::vector<std::string> arrived;
  auto arrive = [&] {
    const Arrival a = order[next++];
    arrived.push_back(nameOf(a));
    switch (a) {
      case Arrival::UpdateOutcome:
        // The outcome of an interactive check with no feed set up arrives at once: an alert.
        d->checkUpates();
        break;
      case Arrival::RefusedKey:
        EXPECT_FALSE(trigger.start());
        executor_.runUntilIdle();  // its alert comes from the main queue
        break;
      case Arrival::WhatsNew: executor_.advance(2s); break;
    }
  };
  int up = 0, mostUpAtOnce = 0;
  std::vector<Alert> answered;
  setAlertAnswerer([&](const Alert& alert) {
    mostUpAtOnce = std::max(mostUpAtOnce, ++up);
    while (next < order.size()) arrive();
    if (answered.empty()) d->checkUpates();
    answered.push_back(alert);
    --up;
    return AlertAnswer{static_cast<int>(alert.buttons.size()) - 1};
  });
  while (next < order.size()) arrive();
  executor_.runUntilIdle();  // alerts that waited for their turn

  EXPECT_EQ(mostUpAtOnce, 1) << "an alert came up while another waited for its answer";
  ASSERT_EQ(answered.size(), 2u);
  const auto update = std::find(order.begin(), order.end(), Arrival::UpdateOutcome);
  const auto key = std::find(order.begin(), order.end(), Arrival::RefusedKey);
  EXPECT_TRUE(isUpdateAlert(answered[update < key ? 0 : 1])) << answered[0].messageText;
  EXPECT_TRUE(isRefusedKeyAlert(answered[update < key ? 1 : 0])) << answered[1].messageText;
  // The launch's silent check and the first interactive one; the second click met its alert.
  EXPECT_EQ(UpdateChecker::sharedUpdater().checksStarted(), (std::vector<bool>{false, true}));
  ASSERT_TRUE(UpdateChecker::sharedUpdater().lastOutcome());
  EXPECT_TRUE(UpdateChecker::sharedUpdater().lastOutcome()->interactive);
  ASSERT_NE(d->newsWC(), nullptr);
  EXPECT_TRUE(d->newsWC()->window()->isVisible());
  d->terminate();
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, ShellLaunchAlerts, ::testing::ValuesIn(everyOrder()),
                         [](const ::testing::TestParamInfo<std::vector<Arrival>>& info) {
                           std::string name;
                           for (Arrival a : info.param) name += (name.empty() ? "" : "Then") + nameOf(a);
                           return name;
                         });

}  // namespace
