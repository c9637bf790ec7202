// The built-in file tree, served whole from memory.
#pragma once

#include <functional>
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

  // Every file, by name (no leading "/").
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, File, NameHash, std::equal_to<>>;
  const Map& all() const { return files_; }

 private:
  Map files_;
};

}  // namespace talvora
