#pragma once
// Shared test helpers: channel and object names, unique object names, a platform hook that
// counts and fails calls, a ring in ordinary memory with real events (heap_ring.h), and
// sequence-numbered payloads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <ipc_channel/channel.h>
#include "testkit/heap_ring.h"
#include "platform/hook.h"

// Region words as tests read and set them: while no other thread uses them, or polling where
// any order serves. Relaxed is enough there, and these keep every order explicit.
inline int32_t peek(const std::atomic<int32_t>& word) { return word.load(std::memory_order_relaxed); }
inline void poke(std::atomic<int32_t>& word, int32_t value) { word.store(value, std::memory_order_relaxed); }

// The name of channel `base`'s object of `kind`, as the channel names it.
std::string object_name(const std::string& base, ipc::object_kind kind);

// The base name server_create gives the channel of process pid, thread tid, counter n.
std::string base_name(uint32_t pid, uint32_t tid, uint32_t counter);

// How many of channel `base`'s objects are still there under their names (only where named
// objects outlive their handles; elsewhere 0).
int objects_left(const std::string& base);

// A name no other test process uses: "ipctest_<pid>_<n>_<tag>".
void unique_name(char* out, const char* tag);
// The same name as a string, for a channel or a topic of one test.
std::string fresh_name(const char* tag);

// Counts every hooked platform call and fails the nth (1-based) call of one kind.
void hook_install();
void hook_remove();
uint32_t hook_calls(ipc::platform::platform_call call);
void hook_fail_nth(ipc::platform::platform_call call, uint32_t nth);
// The same for the nth call and every later one of that kind.
void hook_fail_from(ipc::platform::platform_call call, uint32_t nth);

// A line of text one process leaves for another under a name of its own (a small section),
// readable on both systems. write_note by the process that leaves it; false on failure. The
// section lives until its writer closes or loses it; remove_note takes the name away where it
// would outlive its writer.
bool write_note(const char* name, const char* text);
std::string read_note(const char* name);
void remove_note(const char* name);

// The seed of a randomized test: the decimal value of environment variable `variable` when it
// is set (to replay a run), else a fresh one. Printed either way, with the line that replays it.
uint64_t test_seed(const char* variable);

// Every test binary offers the peer role "channel_creator": it creates a channel, leaves its
// base name in the note named by its argument, and waits to be killed.

// Polls until done() holds or timeout_ms passes; returns done().
bool wait_until(const std::function<bool()>& done, uint32_t timeout_ms = 10000);

// Sequence-numbered payloads whose length varies with the number and whose bytes carry a
// checksum, so a lost, repeated, reordered or torn block is caught.
void payload_write(ipc::ring_block* block, uint64_t sequence);
bool payload_matches(const ipc::ring_block* block, uint64_t sequence);

// Writer loop for the stress runs: commits payloads 1..count and one more (a reader is handed
// a block only once the block after it is committed), now and then holding two blocks and
// releasing the newer one first. Returns false if an acquire failed.
bool write_sequence(ipc::channel_endpoint* endpoint, uint64_t count);
// Reader loop: takes blocks until it has seen `count` nonempty payloads, checking each in
// turn; the empty first block of a fresh ring is skipped. Returns the number of bad blocks.
uint64_t read_sequence(ipc::channel_endpoint* endpoint, uint64_t count);

// The same loops with runs: each acquire asks for a run of 1 to 16 blocks (chosen by a
// generator seeded with `seed`) and waits as `wait` says. Now and then a side holds two runs and
// releases the newer first, or gives a run back in two parts, the first as a run and the rest
// block by block, newest first, so the tail is carried over runs and flagged blocks alike.
bool write_sequence_runs(ipc::channel_endpoint* endpoint, uint64_t count, ipc::wait_policy wait, uint64_t seed);
uint64_t read_sequence_runs(ipc::channel_endpoint* endpoint, uint64_t count, ipc::wait_policy wait, uint64_t seed);

// Every `reserved` word is still zero.
bool reserved_words_zero(const ipc::channel_region* region);
