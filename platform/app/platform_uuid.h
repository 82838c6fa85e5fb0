#pragma once
// The machine's platform UUID: the firmware's product UUID when it can be read (it usually needs
// root), else the systemd machine id written in the 8-4-4-4-12 form, else none. Upper-case.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> platformUuid();
// The same from the given files (tests).
std::optional<std::string> platformUuidFrom(const std::filesystem::path& productUuidFile,
                                            const std::filesystem::path& machineIdFile);

}  // namespace platform
