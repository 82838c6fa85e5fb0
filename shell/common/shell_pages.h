#pragma once
// The maker's web pages the shell opens. They lie under the reserved ".invalid" domain until the
// real addresses are chosen, so nothing is ever fetched from them by accident.

namespace shell_pages {
inline constexpr const char* kContact = "https://kestrix.invalid/contact";
inline constexpr const char* kBetaSignUp = "https://kestrix.invalid/beta";
}  // namespace shell_pages
