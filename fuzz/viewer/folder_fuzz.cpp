// Any reply text a remote computer sends for a folder listing: the parse never crashes, keeps
// within its bounds, and a reply for a requested folder reaches exactly that request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/viewer/transfers.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vn::viewer;
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const std::optional<FolderReply> reply = parseFolderReply(json);
  if (!reply) return 0;
  check(reply->json == json);
  check(reply->entries.size() <= kMaxFolderEntries);
  if (reply->failed) check(!reply->error.empty() && reply->entries.empty() && !reply->parent);
  for (const FolderEntry& entry : reply->entries) {
    check(!entry.name.empty() && entry.name.size() <= kMaxEntryNameBytes);
    check(entry.path.size() <= kMaxEntryPathBytes);
    check(entry.size >= 0 && entry.mod.size() <= 64);
  }

  FolderListings listings;
  check(!listings.offer(json));  // nobody asked yet
  (void)listings.request(reply->path);
  check(listings.offer(json));
  const std::optional<FolderReply> taken = listings.take(reply->path);
  check(taken && taken->path == reply->path && taken->entries.size() == reply->entries.size());
  check(!listings.take(reply->path));
  return 0;
}
