// The channel through the messages API (ipc::writer and ipc::reader), between two threads and
// between the benchmark and a second process that joins the channel by the name the benchmark
// gave it. The writer sends each message with send() and the reader receives it into its own
// buffer, the same one copy on each side as every other transport. A batched writer delivers
// when a block fills and flushes after its last message; an immediate one delivers each message
// without waiting for the next. Both sides wait as the row's wait policy says.
#include <cstdio>

#include <ipc_channel/messages.h>
#include "channel_link.h"
#include "loop.h"
#include "scratch.h"
#include "transport.h"

namespace {

struct api_sender {
  ipc::writer* writer;

  bool send(const unsigned char* message, uint32_t size, side_figures* out) {
    std::error_code ec;
    writer->send(std::as_bytes(std::span(message, size)), ipc::forever, ec);
    return !ec || side_fail(out, "send: %s", ec.message().c_str());
  }
  bool finish(side_figures* out) {
    std::error_code ec;
    writer->flush(ipc::forever, ec);
    return !ec || side_fail(out, "flush: %s", ec.message().c_str());
  }
};

struct api_receiver {
  ipc::reader* reader;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    std::error_code ec;
    size_t got = reader->receive(std::as_writable_bytes(std::span(message, MAX_MESSAGE_SIZE)), ipc::forever, ec);
    if (ec) {
      return side_fail(out, "receive: %s", ec.message().c_str());
    }
    *size = static_cast<uint32_t>(got);
    return true;
  }
};

// How a row uses the API: the writer's delivery, and how both sides wait.
struct api_setup {
  ipc::delivery deliver;
  ipc::wait_policy wait;
};

constexpr api_setup BATCHED{ipc::delivery::batched, ipc::WAIT_DEFAULT};
constexpr api_setup IMMEDIATE{ipc::delivery::immediate, ipc::WAIT_DEFAULT};
constexpr api_setup IMMEDIATE_SPIN{ipc::delivery::immediate, ipc::WAIT_SPIN};

template <const api_setup& SETUP>
ipc::writer_options writer_options() {
  ipc::writer_options options;
  options.deliver = SETUP.deliver;
  options.wait = SETUP.wait;
  return options;
}

template <const api_setup& SETUP>
ipc::reader_options reader_options() {
  ipc::reader_options options;
  options.wait = SETUP.wait;
  return options;
}

// The benchmark's own end of a link: the reader, or the writer of a round trip's echoes.
struct api_run {
  ipc::reader reader;
  ipc::writer writer;
};

template <const api_setup& SETUP>
bool create(const run_plan*, run_link* link) {
  object_name(link->arg, sizeof link->arg, link->run_number, "msg");
  auto* run = new api_run{};
  std::error_code ec;
  if (link->back) {
    run->writer = ipc::writer::create(link->arg, ec, writer_options<SETUP>());
  } else {
    run->reader = ipc::reader::create(link->arg, ec, reader_options<SETUP>());
  }
  if (ec) {
    std::snprintf(link->error, sizeof link->error, "%s channel %.100s: %.120s",
                  link->back ? "writer::create" : "reader::create", link->arg, ec.message().c_str());
    delete run;
    return false;
  }
  link->local = run;
  return true;
}

api_run* run_of(const run_link* link) { return static_cast<api_run*>(link->local); }

template <const api_setup& SETUP>
bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  std::error_code ec;
  ipc::writer writer = ipc::writer::join(link->arg, ec, writer_options<SETUP>());
  if (ec) {
    return side_fail(out, "writer::join %s: %s", link->arg, ec.message().c_str());
  }
  api_sender sender{&writer};
  return produce_messages(plan, link->shared, &sender, out);
}

bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  api_receiver receiver{&run_of(link)->reader};
  return consume_messages(plan, link->shared, &receiver, out);
}

template <const api_setup& SETUP>
bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  std::error_code ec;
  ipc::writer writer = ipc::writer::join(there->arg, ec, writer_options<SETUP>());
  if (ec) {
    return side_fail(out, "writer::join %s: %s", there->arg, ec.message().c_str());
  }
  ipc::reader reader = ipc::reader::join(back->arg, ec, reader_options<SETUP>());
  if (ec) {
    return side_fail(out, "reader::join %s: %s", back->arg, ec.message().c_str());
  }
  api_sender sender{&writer};
  api_receiver receiver{&reader};
  return ping_messages(plan, there->shared, &sender, &receiver, out);
}

bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  api_receiver receiver{&run_of(there)->reader};
  api_sender sender{&run_of(back)->writer};
  return pong_messages(plan, there->shared, &receiver, &sender, out);
}

void destroy(run_link* link) { delete run_of(link); }

void abandon(run_link* link) { channel_objects_remove(link->arg); }

template <const api_setup& SETUP>
constexpr transport api_transport(const char* name, const char* label, const char* setup, side_kind kind,
                                  uint32_t modes) {
  return {name, label, setup,   kind,    create<SETUP>, produce<SETUP>, consume, ping<SETUP>,
          pong, destroy, abandon, nullptr, modes};
}

constexpr uint32_t THROUGHPUT = mode_bit(run_mode::throughput);

}  // namespace

extern const transport API_BATCHED_THREADS = api_transport<BATCHED>(
    "api-batched-threads", "messages API, batched, threads",
    "ipc::writer::send with delivery::batched (delivered as blocks fill, flushed at the end), ipc::reader::receive "
    "into the reader's buffer; two threads",
    side_kind::threads, THROUGHPUT);

extern const transport API_BATCHED_PROCESSES = api_transport<BATCHED>(
    "api-batched-processes", "messages API, batched, processes",
    "the same; the writer is a second process that joins the channel by its name", side_kind::processes, THROUGHPUT);

extern const transport API_IMMEDIATE_THREADS = api_transport<IMMEDIATE>(
    "api-immediate-threads", "messages API, immediate, threads",
    "ipc::writer::send with delivery::immediate (the default: each message delivered without waiting for the "
    "next); two threads",
    side_kind::threads, EVERY_MODE);

extern const transport API_IMMEDIATE_PROCESSES = api_transport<IMMEDIATE>(
    "api-immediate-processes", "messages API, immediate, processes",
    "the same between two processes", side_kind::processes, EVERY_MODE);

extern const transport API_IMMEDIATE_SPIN = api_transport<IMMEDIATE_SPIN>(
    "api-immediate-spin", "messages API, immediate, spin",
    "delivery::immediate with wait policy WAIT_SPIN on both sides: never sleeps; two threads", side_kind::threads,
    mode_bit(run_mode::latency) | mode_bit(run_mode::round_trip));
