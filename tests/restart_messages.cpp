/*
 * Copies a channel's counters out of a read-only mapping of its section, so that the result stays
 * valid after the mapping is gone.
 */
#include "restart_messages.h"

#include <ipc_channel/names.h>
#include "platform/platform.h"

namespace restart {

counters counters_of(const std::string& channel) {
  using namespace ipc::platform;
  counters c{};
  char name[ipc::NAME_BUFFER_SIZE];
  ipc::channel_object_name(name, channel.c_str(), ipc::object_kind::section);
  os_handle section = section_open_readonly(name);
  // No section, a failed mapping and no extension page all give the same result: zeros with
  // `present` false.
  if (!handle_present(section)) return c;
  const void* view = view_map_readonly(section, ipc::detail::EXTENDED_REGION_SIZE);
  if (view != nullptr) {
    if (const ipc::detail::channel_extension* page = ipc::detail::extension_at(view)) {
      // Each counter is loaded on its own: while the parties still run, the values need not belong
      // to one moment.
      auto get = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
      c.present = true;
      c.sent = get(page->writer.sent);
      c.sent_bytes = get(page->writer.sent_bytes);
      c.gave_up = get(page->writer.gave_up);
      c.received = get(page->reader.received);
      c.received_bytes = get(page->reader.received_bytes);
      c.too_large = get(page->reader.dropped_too_large);
      c.corrupt = get(page->reader.dropped_corrupt);
      c.lost = get(page->reader.dropped_lost);
      c.reader_joins = page->lifecycle.joins[0].load(std::memory_order_relaxed);
      c.writer_joins = page->lifecycle.joins[1].load(std::memory_order_relaxed);
    }
    // `page` points into the view, so this comes after the last load.
    view_unmap(view, ipc::detail::EXTENDED_REGION_SIZE);
  }
  handle_close(section);
  return c;
}

}  // namespace restart
