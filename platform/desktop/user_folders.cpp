#include "platform/desktop/user_folders.h"

#include <glib.h>

#include <mutex>

namespace platform {

std::filesystem::path userDownloadFolder() {
  // GLib's cache of the folders is not guarded against two threads reloading it at once.
  static std::mutex reloading;
  std::lock_guard lock(reloading);
  g_reload_user_special_dirs_cache();
  const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder != nullptr && folder[0] == '/' ? std::filesystem::path(folder) : std::filesystem::path();
}

}  // namespace platform
