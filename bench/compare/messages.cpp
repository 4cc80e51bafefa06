// The channel through the messages API (ipc::writer and ipc::reader), between two threads and
// between the benchmark and a second process that joins the channel by the name the benchmark
// gave it. The writer sends each message with send() and the reader receives it into its own
// buffer, the same one copy on each side as every other transport. A batched writer delivers
// when a block fills and flushes after its last message; an immediate one delivers each message
// without waiting for the next.
#include <cstdio>

#include "api/messages.h"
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

// The benchmark's own end of a link: the reader, or the writer of a round trip's echoes.
struct api_run {
  ipc::reader reader;
  ipc::writer writer;
};

template <ipc::delivery DELIVERY>
bool create(const run_plan*, run_link* link) {
  object_name(link->arg, sizeof link->arg, link->run_number, "msg");
  auto* run = new api_run{};
  std::error_code ec;
  if (link->back) {
    run->writer = ipc::writer::create(link->arg, ec, {DELIVERY});
  } else {
    run->reader = ipc::reader::create(link->arg, ec);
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

template <ipc::delivery DELIVERY>
bool produce(const run_plan* plan, run_link* link, side_figures* out) {
  std::error_code ec;
  ipc::writer writer = ipc::writer::join(link->arg, ec, {DELIVERY});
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

template <ipc::delivery DELIVERY>
bool ping(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  std::error_code ec;
  ipc::writer writer = ipc::writer::join(there->arg, ec, {DELIVERY});
  if (ec) {
    return side_fail(out, "writer::join %s: %s", there->arg, ec.message().c_str());
  }
  ipc::reader reader = ipc::reader::join(back->arg, ec);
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

template <ipc::delivery DELIVERY>
constexpr transport api_transport(const char* name, const char* label, const char* setup, side_kind kind,
                                  uint32_t modes) {
  return {name, label, setup,   kind,    create<DELIVERY>, produce<DELIVERY>, consume, ping<DELIVERY>,
          pong, destroy, abandon, nullptr, modes};
}

constexpr uint32_t THROUGHPUT = mode_bit(run_mode::throughput);

}  // namespace

extern const transport API_BATCHED_THREADS = api_transport<ipc::delivery::batched>(
    "api-batched-threads", "messages API, batched, threads",
    "ipc::writer::send with delivery::batched (delivered as blocks fill, flushed at the end), ipc::reader::receive "
    "into the reader's buffer; two threads",
    side_kind::threads, THROUGHPUT);

extern const transport API_BATCHED_PROCESSES = api_transport<ipc::delivery::batched>(
    "api-batched-processes", "messages API, batched, processes",
    "the same; the writer is a second process that joins the channel by its name", side_kind::processes, THROUGHPUT);

extern const transport API_IMMEDIATE_THREADS = api_transport<ipc::delivery::immediate>(
    "api-immediate-threads", "messages API, immediate, threads",
    "ipc::writer::send with delivery::immediate (the default: each message delivered without waiting for the "
    "next); two threads",
    side_kind::threads, EVERY_MODE);

extern const transport API_IMMEDIATE_PROCESSES = api_transport<ipc::delivery::immediate>(
    "api-immediate-processes", "messages API, immediate, processes",
    "the same between two processes", side_kind::processes, EVERY_MODE);
