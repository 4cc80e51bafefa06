#pragma once
// The shared block channel: region layout, endpoints and the block exchange. The one header a
// program that uses the channel includes.
//
// A reader (server) creates a channel with server_create and publishes its base name; a writer
// (client) joins it with client_open_name. Each side then loops acquire, use, release on its
// own endpoint; one reader thread and one writer thread per channel.
#include <ipc_channel/append.h>
#include <ipc_channel/endpoint.h>
#include <ipc_channel/exchange.h>
#include <ipc_channel/region.h>
