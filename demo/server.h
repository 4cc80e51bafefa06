#pragma once
// The programs' channel: the base name the entry function publishes for its producers, the
// instance counter that names each channel, and the numbered failure lines of a create. The
// library prints nothing; these calls print what the programs' users read.

#include <atomic>
#include <cstdint>

#include <ipc_channel/endpoint.h>

namespace demo {

// The base name that client_open joins. Set once by the thread that created the channel,
// before any thread that calls client_open starts; that endpoint must outlive those calls.
extern const char* channel_name;

// Raised before each server_create; the first channel of a process carries 2.
extern std::atomic<uint32_t> instance_counter;

// Any thread, with a zeroed endpoint. ipc::server_create under the next instance. A failed
// step prints "server_create: failed: <n>" on standard output and one line on standard error
// naming the object and the system's reason; success shows as a present `view`.
void server_create(ipc::channel_endpoint* endpoint);

// Any thread, with an endpoint it owns. ipc::client_open_name with the name published in
// channel_name; prints nothing.
ipc::channel_endpoint* client_open(ipc::channel_endpoint* endpoint);

}  // namespace demo
