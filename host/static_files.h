// The built-in file tree, served whole from memory.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "embedded_tree.h"

namespace talvora {

class StaticFiles {
 public:
  struct File {
    std::string_view data;
    std::string contentType;
  };

  explicit StaticFiles(std::span<const embedded::Entry> entries);

  // The file for a clean request path ("/" is index.html); nullptr when there is no such
  // file (folders are not files).
  const File* lookup(std::string_view cleanRequestPath) const;

  // Content type by the name's extension: the fixed table first, then the type the
  // operating system registers, else application/octet-stream.
  static std::string contentTypeFor(std::string_view name);

 private:
  std::unordered_map<std::string, File> files_;
};

}  // namespace talvora
