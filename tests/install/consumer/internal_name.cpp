// A program that names what the installed libraries keep to themselves: the crash recovery
// and the platform's test seam. It compiles (the declarations are its own) but must not link.
#include <ipc_channel/channel.h>

namespace ipc::detail {
void ring_take_over(channel_endpoint* endpoint, channel_role role);
}
namespace ipc::platform {
enum class platform_call;
using platform_hook = bool (*)(platform_call call);
void platform_set_hook(platform_hook hook);
}  // namespace ipc::platform

int main() {
  ipc::channel_endpoint endpoint{};
  ipc::detail::ring_take_over(&endpoint, ipc::channel_role::writer);
  ipc::platform::platform_set_hook(nullptr);
  return 0;
}
