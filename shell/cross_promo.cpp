/*
 * Builds the menu of other applications: a disabled heading, one item for each row of a fixed
 * table except the row named like this program, a "More ..." item and, after a separator, the
 * newsletter item. Each item keeps its address as its represented object and opens it through
 * openMenuItemURLAction. Row addresses first pass through campaignURL, which appends the campaign
 * and source parameters.
 */
#include "shell/cross_promo.h"

#include "platform/app/app_identity.h"
#include "platform/app/localization.h"
#include "platform/desktop/web_page.h"
#include "platform/text/percent_encoding.h"

const std::vector<AppDescription>& CrossPromo::otherApps() {
  static const std::vector<AppDescription> rows = {
      {"Kestrix", "kestrix", "https://kestrix.invalid/kestrix", false},
      {"Clip Shelf", "clipshelf", "https://kestrix.invalid/clip-shelf", false},
      {"Window Grid", "windowgrid", "https://kestrix.invalid/window-grid", false},
      {"Quiet Hours", "quiethours", "https://kestrix.invalid/quiet-hours", true},
      {"Tab Keeper", "tabkeeper", "https://kestrix.invalid/tab-keeper", false},
      {"Snap Notes", "snapnotes", "https://kestrix.invalid/snap-notes?lang=en", false},
      {"Colour Pick", "colourpick", "https://kestrix.invalid/colour-pick", false},
      {"Disk Lens", "disklens", "https://kestrix.invalid/disk-lens", false},
      {"Type Rate", "typerate", "https://kestrix.invalid/type-rate", false},
  };
  return rows;
}

std::string CrossPromo::campaignURL(const std::string& urlString, const std::string& rowName) {
  std::string source;
  // Spaces are dropped before encoding, so "Clip Shelf" becomes the source "ClipShelf";
  // percentEncoded handles any other character.
  for (char c : rowName)
    if (c != ' ') source += c;
  std::string url = urlString;
  std::string fragment;
  // The fragment is cut off here and put back last so that the parameters join the query: "a#top"
  // becomes "a?ref_campaign=crossPromo&ref_source=X#top".
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  const char joiner = url.find('?') == std::string::npos ? '?' : (url.back() == '?' || url.back() == '&' ? '\0' : '&');
  if (joiner) url += joiner;
  return url + "ref_campaign=crossPromo&ref_source=" + platform::percentEncoded(source) + fragment;
}

void CrossPromo::openMenuItemURLAction(ShellMenuItem& item) { platform::openWebPage(item.representedObject()); }

ShellMenuItemRef CrossPromo::addMoreAppsItemNamed(const std::string& title, ShellMenu& menu, const std::string& image,
                                                  const std::string& url) {
  auto item = menu.addItem(std::make_shared<ShellMenuItem>(title, ""));
  item->setImageName(image);
  item->setImageSide(26);
  item->setEnabled(true);
  item->setRepresentedObject(url);
  item->setBlockAction(&CrossPromo::openMenuItemURLAction);
  return item;
}

void CrossPromo::addNewsletterItemToMenu(ShellMenu& menu) {
  menu.addItem(ShellMenuItem::separatorItem());
  addMoreAppsItemNamed(platform::localized("Join Our Newsletter"), menu, "Newsletter", kNewsletterURL);
}

void CrossPromo::addOtherAppsTo(ShellMenu& menu) {
  auto header = menu.addItem(std::make_shared<ShellMenuItem>(platform::localized("TRY OTHER APPS"), ""));
  header->setEnabled(false);
  const std::string own = platform::AppIdentity::main().name;
  for (const auto& row : otherApps()) {
    // Skips the row named like this program; if no row matches, every row is listed.
    if (row.name == own) continue;
    const std::string title = row.free ? row.name + " (FREE)" : row.name;
    addMoreAppsItemNamed(title, menu, row.imageName, campaignURL(row.urlString, row.name));
  }
  addMoreAppsItemNamed(platform::localized("More ..."), menu, "AppStore", kAllAppsURL);
  addNewsletterItemToMenu(menu);
}

void CrossPromo::addOtherAppsSubMenuTo(ShellMenu& menu, bool withIcon) {
  auto item = menu.addItem(std::make_shared<ShellMenuItem>(platform::localized("More Apps"), ""));
  if (withIcon) item->setImageName("AppStore");
  auto submenu = std::make_shared<ShellMenu>();
  addOtherAppsTo(*submenu);
  item->setSubmenu(submenu);
}
