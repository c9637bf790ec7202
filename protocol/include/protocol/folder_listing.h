// The `fs` replies a computer sends the viewer when it browses the computer's folders: the
// top level of places, one folder's entries and the refusal of a listing. A folder is shown
// folders first, each kind in the order of its names, at most a set number of entries with
// the rest counted in `omitted`, so that a huge folder's reply stays well within what the
// relay carries and the computer holds no more than what it shows while reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::protocol {

// What a listing of a folder that is not there (or may not be shown) says.
inline constexpr const char* kFolderNotFound = "Pasta não encontrada.";
// What a listing of a folder that cannot be read says, with the system's reason.
std::string folderUnreadable(const std::string& why);

// The refusal of a listing, with the text the viewer shows.
nlohmann::ordered_json listingError(const std::string& why);

// One place of the top level: the label shown and the path that lists it.
struct Place {
  std::string label, path;
};
// The top level: the places in the order given.
nlohmann::ordered_json placesReply(const std::vector<Place>& places);

// One entry of a folder as the computer found it. Links, devices, sockets and pipes are not
// shown; an entry that could not be looked at is, as a file with the reason in `error`.
struct ListingEntry {
  enum class Type { Folder, File, Unreadable, Link, Other };
  Type type = Type::Other;
  std::string name;  // as shown: bytes that are not UTF-8 become U+FFFD
  std::uint64_t size = 0;
  std::string mod;    // modText() of its last change; "" when unknown
  std::string error;  // Unreadable: why
};

// One folder's entries as they are read, in any order.
class FolderListing {
 public:
  // The most entries one listing shows.
  static constexpr std::size_t kMaxEntries = 5000;
  explicit FolderListing(std::size_t maxEntries = kMaxEntries) : cap_(maxEntries) {}

  // Whether an entry of this type and shown name would be kept now: one that would not is
  // counted by omit() without looking at it further.
  bool wants(ListingEntry::Type type, std::string_view name) const;
  void add(ListingEntry entry);
  void omit() { ++omitted_; }

  // The reply for the folder `path`, with `parent` the folder above it ("" when the places
  // are); `pathOf` gives an entry's path from its shown name. Takes the entries.
  nlohmann::ordered_json reply(const std::string& path, const std::string& parent,
                               const std::function<std::string(const std::string&)>& pathOf);

 private:
  static bool shown(ListingEntry::Type type) {
    return type == ListingEntry::Type::Folder || type == ListingEntry::Type::File ||
           type == ListingEntry::Type::Unreadable;
  }
  // Listing order: folders first, then by name.
  static bool before(bool aFile, std::string_view a, bool bFile, std::string_view b) {
    return aFile != bFile ? !aFile : a < b;
  }
  static bool inOrder(const ListingEntry& a, const ListingEntry& b) {
    return before(a.type != ListingEntry::Type::Folder, a.name,
                  b.type != ListingEntry::Type::Folder, b.name);
  }
  std::size_t cap_, omitted_ = 0;
  std::vector<ListingEntry> kept_;  // a heap with the last of the kept in front
};

}  // namespace talvora::protocol
