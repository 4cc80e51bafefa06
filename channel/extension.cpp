#include "extension.h"

namespace ipc::detail {

void extension_lay_out(channel_extension* page, channel_role creator) {
  page->header.version = EXTENSION_VERSION;
  // Relaxed: nobody maps the page before the magic below is stored.
  page->lifecycle.joins[static_cast<int>(creator)].store(1, std::memory_order_relaxed);
  // Release, pairing with extension_at's acquire: a joiner that finds the magic finds the
  // page laid out.
  page->header.magic.store(EXTENSION_MAGIC, std::memory_order_release);
}

channel_extension* extension_at(void* region) {
  auto* page = reinterpret_cast<channel_extension*>(static_cast<unsigned char*>(region) + EXTENSION_OFFSET);
  // Acquire: pairs with the release in extension_lay_out.
  return page->header.magic.load(std::memory_order_acquire) == EXTENSION_MAGIC ? page : nullptr;
}

const channel_extension* extension_at(const void* region) {
  return extension_at(const_cast<void*>(region));
}

void extension_note_join(channel_extension* page, channel_role role) {
  // Release: a party that sees the count raised sees the joiner's mark taken before it. Any
  // number of joiners may race here (the losers of a role give their mark back), so an RMW.
  page->lifecycle.joins[static_cast<int>(role)].fetch_add(1, std::memory_order_release);
}

}  // namespace ipc::detail
