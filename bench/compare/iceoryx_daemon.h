#pragma once
// iceoryx's daemon RouDi, started by the benchmark with a configuration of its own and
// stopped again when the benchmark ends. iceoryx allows one RouDi per machine.

#include <cstddef>
#include <cstdint>

// The largest payload of the daemon's pool of large chunks, and how many it has.
constexpr uint32_t ICEORYX_LARGE_PAYLOAD = 1u << 20;
constexpr uint32_t ICEORYX_LARGE_CHUNKS = 32;

// The benchmark process, any number of times. Starts iox-roudi on first use, with memory pools
// of 10000 chunks of 128 bytes, 4000 of 1024, 4000 of 4160 and ICEORYX_LARGE_CHUNKS of
// ICEORYX_LARGE_PAYLOAD and their header, and waits until it takes clients. Another RouDi
// holding the machine's lock is waited for, up to two minutes. False, with the reason, when it
// cannot start.
bool roudi_ensure(char* error, size_t error_size);
