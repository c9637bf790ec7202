// Data protection for the current user and the owner-only files that hold protected data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvora::platform {

// Encrypts `plain` so that only the current user can read it back with unprotectData.
// nullopt on failure.
std::optional<std::string> protectData(std::string_view plain);

// Reverses protectData. nullopt when the blob was not protected for the current user or
// is damaged.
std::optional<std::string> unprotectData(std::string_view blob);

// Creates a folder with every missing parent, each new folder with owner-only access
// (mode 700). Errors are ignored.
void makePrivateDirs(const std::string& dir);

// Writes a whole file with owner-only access (mode 600), creating it or replacing its
// content. Returns false on failure.
bool writePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace talvora::platform
