// Turning an ordinary log into a common-schema log for one transmission target.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Model/BCUserIdPrefix.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/localization.h"

namespace BCCommonSchemaConversion {

std::optional<std::string> combineOsVersion(const std::optional<std::string>& version,
                                            const std::optional<std::string>& build) {
  // An absent or empty version adds nothing; for example, "14.2" gives "Version 14.2".
  std::string text = version && !version->empty() ? "Version " + *version : std::string();
  // The space before the build is added only after a version, so "14.2" with "23C54" gives
  // "Version 14.2 (Build 23C54)", while a build alone gives "(Build 23C54)".
  if (build && !build->empty()) text += (text.empty() ? "(Build " : " (Build ") + *build + ")";
  // When neither part is present and non-empty, the result is no value rather than an empty
  // string.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> combineSDKLibVer(const std::optional<std::string>& name,
                                            const std::optional<std::string>& version) {
  // A missing or empty part gives no value; "beacon.macos" with "2.5.1" gives
  // "beacon.macos-2.5.1".
  if (!name || name->empty() || !version || version->empty()) return std::nullopt;
  return *name + "-" + *version;
}

std::string convertTimeZoneOffsetToISO8601(std::int64_t minutes) {
  // The sign belongs to the whole offset: half an hour west of UTC is "-00:30", not "+00:30".
  const char sign = minutes < 0 ? '-' : '+';
  // Minutes plus one is negated before the cast so that the most negative int64 does not overflow;
  // for example, -330 gives a magnitude of 330 and the text "-05:30".
  const std::uint64_t magnitude =
      minutes < 0 ? static_cast<std::uint64_t>(-(minutes + 1)) + 1 : static_cast<std::uint64_t>(minutes);
  char text[48];
  // Hours are padded to at least two digits but not capped, so 1500 minutes gives "+25:00".
  std::snprintf(text, sizeof text, "%c%02" PRIu64 ":%02" PRIu64, sign, magnitude / 60, magnitude % 60);
  return text;
}

std::string applicationLocale() { return platform::currentLanguage(); }

}  // namespace BCCommonSchemaConversion

std::shared_ptr<BCCommonSchemaLog> BCAbstractLog::toCommonSchemaLogForTargetToken(const std::string& token,
                                                                                  std::uint64_t flags) const {
  using namespace BCCommonSchemaConversion;
  auto log = std::make_shared<BCCommonSchemaLog>();
  // The converted log carries exactly this one token.
  log->setTransmissionTargetTokens({token});
  log->setVer("3.0");
  log->setTimestamp(timestamp());
  log->setIKey(BCUtility::iKeyFromTargetToken(token));
  log->setFlags(static_cast<std::int64_t>(flags));

  const auto device = this->device();
  // Each call reads one device field through a member-function pointer and gives no value when the
  // log has no device, so every extension below is still created, with empty fields.
  auto field = [&](auto getter) -> std::optional<std::string> {
    if (!device) return std::nullopt;
    return ((*device).*getter)();
  };

  auto ext = std::make_shared<BCCSExtensions>();
  auto protocol = std::make_shared<BCProtocolExtension>();
  protocol->setDevMake(field(&BCDevice::oemName));
  protocol->setDevModel(field(&BCDevice::model));
  ext->setProtocolExt(protocol);

  auto user = std::make_shared<BCUserExtension>();
  user->setLocalId(BCPrefixedUserId(userId()));
  // Underscores become hyphens, so "en_US" becomes "en-US"; without a device locale, the user
  // extension gets no locale.
  if (auto locale = field(&BCDevice::locale)) {
    for (char& c : *locale)
      if (c == '_') c = '-';
    user->setLocale(std::move(locale));
  }
  ext->setUserExt(user);

  auto os = std::make_shared<BCOSExtension>();
  os->setName(field(&BCDevice::osName));
  os->setVer(combineOsVersion(field(&BCDevice::osVersion), field(&BCDevice::osBuild)));
  ext->setOsExt(os);

  auto app = std::make_shared<BCAppExtension>();
  // The app id is set only when a namespace is present; "com.example" becomes "I:com.example".
  if (auto ns = field(&BCDevice::appNamespace)) app->setAppId("I:" + *ns);
  app->setVer(field(&BCDevice::appVersion));
  // Unlike the other app fields, this comes from the running application rather than from the
  // log's device.
  app->setLocale(applicationLocale());
  ext->setAppExt(app);

  auto net = std::make_shared<BCNetExtension>();
  net->setProvider(field(&BCDevice::carrierName));
  ext->setNetExt(net);

  auto sdk = std::make_shared<BCSDKExtension>();
  sdk->setLibVer(combineSDKLibVer(field(&BCDevice::sdkName), field(&BCDevice::sdkVersion)));
  ext->setSdkExt(sdk);

  auto loc = std::make_shared<BCLocExtension>();
  // A missing device or a missing offset is sent as "+00:00".
  std::int64_t offset = device && device->timeZoneOffset() ? *device->timeZoneOffset() : 0;
  loc->setTz(convertTimeZoneOffsetToISO8601(offset));
  ext->setLocExt(loc);

  // The device extension is always attached, although it is empty.
  ext->setDeviceExt(std::make_shared<BCDeviceExtension>());
  log->setExt(ext);
  return log;
}
