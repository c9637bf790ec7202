/*
 * Builds the JSON replies for browsing folders: a list of places, the entries of one folder, or an
 * error. A FolderListing takes entries one at a time and holds at most cap_ of them in a heap
 * whose front is the entry that sorts last, so a huge folder costs bounded memory. reply() then
 * sorts what was kept and reports how many were left out.
 */
#include "protocol/folder_listing.h"

#include <algorithm>

#include "protocol/utf8.h"

namespace talvora::protocol {

namespace {

using ojson = nlohmann::ordered_json;

// Text for the reply: a JSON string holds only UTF-8.
std::string asText(std::string s) { return validUtf8(s) ? s : utf8Lossy(s); }

ojson entryJson(std::string name, std::string path, bool dir, std::uint64_t size, std::string mod) {
  return ojson{{"name", asText(std::move(name))},
               {"path", asText(std::move(path))},
               {"dir", dir},
               {"size", size},
               {"mod", asText(std::move(mod))}};
}

ojson listReply(const std::string& path, const std::string& parent, ojson entries) {
  return ojson{{"type", "fs"},
               {"action", "list"},
               {"path", asText(path)},
               {"parent", asText(parent)},
               {"entries", std::move(entries)}};
}

}  // namespace

// Adds the final full stop itself, so the reason should come without one.
std::string folderUnreadable(const std::string& why) {
  return "Não foi possível ler a pasta: " + why + ".";
}

ojson listingError(const std::string& why) {
  return ojson{{"type", "fs"}, {"action", "error"}, {"error", asText(why)}};
}

// Places have no folder above them, so path and parent are empty and each place is shown as a
// folder.
ojson placesReply(const std::vector<Place>& places) {
  ojson entries = ojson::array();
  for (const auto& p : places) entries.push_back(entryJson(p.label, p.path, true, 0, ""));
  return listReply("", "", std::move(entries));
}

// Below the cap any shown type is wanted; at the cap, only an entry that sorts before the last one
// kept.
bool FolderListing::wants(ListingEntry::Type type, std::string_view name) const {
  if (!shown(type)) return false;
  if (kept_.size() < cap_) return true;
  if (kept_.empty()) return false;  // a listing that shows nothing
  const ListingEntry& last = kept_.front();
  return before(type != ListingEntry::Type::Folder, name, last.type != ListingEntry::Type::Folder,
                last.name);
}

void FolderListing::add(ListingEntry entry) {
  if (!shown(entry.type)) return;
  // Repaired before the comparison, so that the order is decided on the same text that is kept.
  if (!validUtf8(entry.name)) entry.name = utf8Lossy(entry.name);
  if (!wants(entry.type, entry.name)) return omit();
  // With a cap of 2 and "a" and "c" kept, a "b" sorting between them pushes out "c", which counts
  // as omitted.
  if (kept_.size() == cap_) {
    std::pop_heap(kept_.begin(), kept_.end(), inOrder);
    kept_.pop_back();
    omit();
  }
  kept_.push_back(std::move(entry));
  std::push_heap(kept_.begin(), kept_.end(), inOrder);
}

ojson FolderListing::reply(const std::string& path, const std::string& parent,
                           const std::function<std::string(const std::string&)>& pathOf) {
  // Relies on the heap that add() maintains with the same comparison; sorting ends that heap, so
  // entries are added before this call.
  std::sort_heap(kept_.begin(), kept_.end(), inOrder);
  ojson entries = ojson::array();
  for (ListingEntry& e : kept_) {
    const bool dir = e.type == ListingEntry::Type::Folder;
    const std::uint64_t size = e.type == ListingEntry::Type::File ? e.size : 0;
    ojson j = entryJson(e.name, pathOf(e.name), dir, size, std::move(e.mod));
    if (e.type == ListingEntry::Type::Unreadable) j["error"] = asText(std::move(e.error));
    entries.push_back(std::move(j));
  }
  kept_.clear();
  ojson out = listReply(path, parent, std::move(entries));
  if (omitted_) out["omitted"] = omitted_;
  return out;
}

}  // namespace talvora::protocol
