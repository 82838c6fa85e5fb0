#pragma once
// The other-applications submenu of the status menu: the maker's other applications, each
// opening its web page with campaign parameters, a link to all of them and the newsletter item.

#include <memory>
#include <string>
#include <vector>

#include "shell/menu_model.h"

struct AppDescription {
  std::string name;
  std::string imageName;
  std::string urlString;
  bool free = false;  // shown as "<name> (FREE)"
};

class CrossPromo {
 public:
  // The nine rows, in their fixed order; one of them is this program.
  static const std::vector<AppDescription>& otherApps();
  static void addOtherAppsSubMenuTo(ShellMenu& menu, bool withIcon);
  static void addOtherAppsTo(ShellMenu& menu);
  static ShellMenuItemRef addMoreAppsItemNamed(const std::string& title, ShellMenu& menu, const std::string& image,
                                               const std::string& url);
  static void addNewsletterItemToMenu(ShellMenu& menu);
  // The row's address with "ref_campaign=crossPromo" and "ref_source=<name without spaces>",
  // percent-encoded, joined to an existing query with "&".
  static std::string campaignURL(const std::string& urlString, const std::string& rowName);
  // Opens the item's represented address in the browser.
  static void openMenuItemURLAction(ShellMenuItem& item);

  static constexpr const char* kAllAppsURL = "https://kestrix.invalid/apps";
  static constexpr const char* kNewsletterURL = "https://kestrix.invalid/newsletter";
  static constexpr const char* kBetaNewsletterURL = "https://kestrix.invalid/newsletter/beta";
};
