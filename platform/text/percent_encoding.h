#pragma once
// Percent-encoding of text for one URL component: the unreserved characters (letters, digits,
// "-", ".", "_", "~") and the ones the caller keeps stand as they are; every other byte becomes
// "%XX" in upper-case hex.

#include <string>
#include <string_view>

namespace platform {

std::string percentEncoded(std::string_view text, std::string_view alsoKept = {});

}  // namespace platform
