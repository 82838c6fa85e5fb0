/*
 * Builds file-system Errors whose description joins the action, the path and the system's text for
 * the errno code.
 */
#include "platform/data/result.h"

#include <system_error>

namespace platform {

Error fileError(std::string_view what, std::string_view path, int errnoValue) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::error_code(errnoValue, std::generic_category()).message();
  return Error(kFileErrorDomain, errnoValue, std::move(text));
}

}  // namespace platform
