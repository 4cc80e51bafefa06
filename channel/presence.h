#pragma once
// The marks by which each party of a channel shows that it is joined, as the endpoint and the
// exchange use them. Not installed: a program asks channel_peer_alive or endpoint_peer_gone.

#include <ipc_channel/endpoint.h>
#include "platform/platform.h"

namespace ipc::detail {

using platform::os_handle;
using platform::presence_state;
using platform::presence_take_result;

// Any caller; `out` has NAME_BUFFER_SIZE bytes. The name of the mark of `role` on systems
// whose marks are named objects (Windows).
void presence_mark_name(char* out, const char* base_name, channel_role role);

// Any thread, with a present endpoint. Takes the mark of `role` on the endpoint's channel;
// *mark gets what must be handed to presence_role_drop (null on POSIX).
presence_take_result presence_role_take(channel_endpoint* endpoint, channel_role role, os_handle* mark);
// The taker of a mark with presence_role_take, once. Gives it back.
void presence_role_drop(channel_endpoint* endpoint, channel_role role, os_handle mark);

// Any thread, with a present endpoint. Whether another holder has the mark of `role`.
presence_state presence_role_look(const channel_endpoint* endpoint, channel_role role);

}  // namespace ipc::detail
