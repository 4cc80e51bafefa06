#pragma once
// One way of moving messages from a producer to a consumer, behind one record of functions,
// and what a run of it shares between its two sides.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "histogram.h"

// The largest message the command line takes and the loops' buffers hold.
constexpr uint32_t MAX_MESSAGE_SIZE = 16u << 20;
// The largest message a transport of fixed slots carries: what fits a channel block.
constexpr uint32_t SLOT_MESSAGE_SIZE = 4096;
// Text of a failure or of a transport's setting, as one line.
constexpr size_t TEXT_SIZE = 256;

// Where the two sides of a transport run.
enum class side_kind {
  threads,    // producer and consumer are two threads of the benchmark
  processes,  // the producer is a second process the benchmark starts
  // Both sides are processes the benchmark starts, for a library whose per-process state must
  // not live in the benchmark (iceoryx: its daemon signals registered processes as it stops).
  child_processes,
  one_thread,  // one thread does it all (the copy ceiling): only `consume` runs
};

// What a run measures.
enum class run_mode : uint32_t {
  throughput,  // flat out, one way
  latency,     // one way, paced at the plan's rate, with a send time per message
  round_trip,  // the producer sends one message and waits for the consumer to send it back
};
// The modes a transport takes part in, as a mask of these bits.
constexpr uint32_t mode_bit(run_mode mode) { return 1u << static_cast<uint32_t>(mode); }
constexpr uint32_t EVERY_MODE = mode_bit(run_mode::throughput) | mode_bit(run_mode::latency) |
                                mode_bit(run_mode::round_trip);

// What one run measures. Both sides get the same record; a side's process gets it on its
// command line.
struct run_plan {
  uint32_t size;        // bytes per message, 1 to MAX_MESSAGE_SIZE
  double seconds;       // how long the producer keeps sending
  run_mode mode;
  double rate;          // messages per second in latency mode
  int producer_cpu;     // CPU to pin the producer to, or -1
  int consumer_cpu;     // CPU to pin the consumer to, or -1
  bool process_clocks;  // CPU time and switches of whole processes (else of the thread)
};

// What one side measured over its loop, and why it stopped if it failed.
struct side_figures {
  uint64_t messages;
  uint64_t wall_ns;
  uint64_t cpu_ns;
  uint64_t voluntary_switches;
  bool failed;
  char error[TEXT_SIZE];
};

// Latency mode: the send time of a message too short to carry one, kept by sequence number.
struct stamp_entry {
  std::atomic<uint64_t> sequence;
  std::atomic<uint64_t> sent_ns;
};
// Messages that can be in flight at once stay well under this (the deepest transport holds
// 64 KiB of 1-byte messages); a consumer that finds another sequence in its entry fails.
constexpr uint32_t STAMP_TABLE_SIZE = 1u << 20;
// Messages at least this long carry their send time after their sequence number.
constexpr uint32_t STAMPED_MESSAGE_SIZE = 16;

// How far a side has got, as it says in its state word.
enum side_state : uint32_t { SIDE_STARTING, SIDE_READY, SIDE_FAILED, SIDE_DONE };

// The meeting point of the two sides: private memory when they are threads, shared memory
// that the sides' processes map when they are processes.
struct run_shared {
  std::atomic<uint32_t> producer_state;  // side_state, set by the producer
  std::atomic<uint32_t> go;              // set by the consumer once it is ready to take messages
  // The number of messages the producer sends in all, once it has decided; UINT64_MAX before.
  std::atomic<uint64_t> end_count;
  side_figures producer;  // written by the producer before it sets DONE or FAILED
  // Set by the consumer once it has taken the last message: for a transport that may drop
  // what is in flight when the producer closes it.
  std::atomic<uint32_t> all_received;
  // The consumer's, for a consumer in a process of its own (see side_kind).
  std::atomic<uint32_t> consumer_state;
  side_figures consumer;
  // Latency mode: filled by the consumer; round-trip mode: by the producer, which times each
  // trip.
  latency_histogram latencies;
  // In latency mode STAMP_TABLE_SIZE stamp entries follow the record.
};

// Bytes to map for a run's shared record, with the stamp table in latency mode.
size_t run_shared_size(run_mode mode);
// The stamp table after the record; only in latency mode.
stamp_entry* stamp_table(run_shared* shared);

// What the two sides of one run hold. The benchmark fills it; a side's process gets `shared`
// mapped and `arg` from its command line. A round trip has two links: one carries the
// messages from the producer to the consumer as in the other modes, the other (`back`) the
// consumer's echoes to the producer, so on that one the consumer side sends and the producer
// side receives.
struct run_link {
  run_shared* shared;
  char arg[TEXT_SIZE];   // what a side's process needs to join: object names, descriptors
  int pass_fds[2];       // descriptors a side's process inherits, or -1
  void* local;           // the benchmark's own state for this run
  int run_number;        // distinct within one benchmark process, and between two links
  bool back;             // carries the echoes of a round trip
  char error[TEXT_SIZE]; // why create failed
};

struct transport {
  const char* name;
  // The name as the table shows it, with what a reader must know to read the figure.
  const char* label;
  // How it is configured, one line for the table's notes.
  const char* setup;
  side_kind kind;
  // The benchmark, before either side starts. Makes the run's objects and fills
  // link->arg; false with link->error set, having removed what it made.
  bool (*create)(const run_plan* plan, run_link* link);
  // The producer side: a thread of the benchmark or the producer process. Joins, sends until
  // the run ends, leaves. False with out->error set.
  bool (*produce)(const run_plan* plan, run_link* link, side_figures* out);
  // The consumer side, on the benchmark's main thread or in its own process. Latencies go to
  // link->shared->latencies. False with out->error set; a message that is lost, repeated or
  // out of order is such a failure.
  bool (*consume)(const run_plan* plan, run_link* link, side_figures* out);
  // Round-trip mode, the producer side (a thread of the benchmark or the producer process):
  // joins both links, sends each message on `there` and takes its echo from `back`, timing
  // the trip into link->shared->latencies. False with out->error set.
  bool (*ping)(const run_plan* plan, run_link* there, run_link* back, side_figures* out);
  // Round-trip mode, the consumer side: takes each message from `there`, checks it and sends
  // it back on `back`. False with out->error set.
  bool (*pong)(const run_plan* plan, run_link* there, run_link* back, side_figures* out);
  // The benchmark, after both sides have ended. Frees and removes everything.
  void (*destroy)(run_link* link);
  // The benchmark, when a run is abandoned while the other side may still run: only
  // removes names, touches no shared memory. Safe from any thread. May be null.
  void (*abandon)(run_link* link);
  // Null when every size runs. Otherwise false, with the reason, for a size that cannot run
  // on this system.
  bool (*size_fits)(uint32_t size, char* why, size_t why_size);
  // The modes it runs in (mode_bit).
  uint32_t modes;
};

// size_fits of a transport whose messages live in slots of SLOT_MESSAGE_SIZE bytes.
bool fits_slot(uint32_t size, char* why, size_t why_size);
