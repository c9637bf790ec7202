// The name under which a computer stores a file the viewer sends. The viewer names the file,
// so the name is outside text: it becomes one plain component that any file system takes
// (Windows' included), that shows as what it is, and that never replaces a file already there.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace talvora::protocol {

// The longest stored name before its number, in bytes: with " (N)" added it stays within the
// usual limit of 255 bytes a component.
inline constexpr std::size_t kUploadNameBytes = 200;
// The name of an upload whose name leaves nothing.
inline constexpr const char* kUploadFallbackName = "arquivo";

// The last component of `wanted` (after its last "/" or "\"), with each control character,
// character Windows reserves (: * ? " < > |) and character that could make it pose as
// another (posesInName) turned into "_", and bytes that are not UTF-8 into U+FFFD; without
// the dots and spaces at its end, which Windows drops; its last kUploadNameBytes bytes when
// longer, cut at a character start; kUploadFallbackName when nothing (or "." or "..") is
// left. While `taken` says the name is in use, a number in brackets goes before its
// extension: "a.txt", "a (1).txt", "a (2).txt"...
std::string uploadName(const std::string& wanted,
                       const std::function<bool(const std::string&)>& taken);

}  // namespace talvora::protocol
