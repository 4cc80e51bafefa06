// The channel through the messages API (ipc::writer and ipc::reader), between two threads and
// between the benchmark and a second process that joins the channel by the name the benchmark
// gave it. The writer sends each message with send() and the reader receives it into its own
// buffer, the same one copy on each side as every other transport. A batched writer delivers
// when a block fills and flushes after its last message; an immediate one delivers each message
// without waiting for the next. Both sides wait as the row's wait policy says.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// The same through send_many and receive_many: a group of the loop's messages in one call on
// each side, the reader copying each view into its buffer.
struct api_many_sender {
  ipc::writer* writer;

  // The loops' latency paths, never run for these rows (throughput only), are compiled too.
  bool send(const unsigned char* message, uint32_t size, side_figures* out) { return send_many(message, size, 1, out); }
  bool send_many(const unsigned char* messages, uint32_t size, uint32_t count, side_figures* out) {
    std::span<const std::byte> each[MANY_MOST];
    for (uint32_t k = 0; k < count; ++k) {
      each[k] = std::as_bytes(std::span(messages + k * many_slot(size), size));
    }
    std::error_code ec;
    size_t sent = writer->send_many(std::span(each, count), ipc::forever, ec);
    return (!ec && sent == count) || side_fail(out, "send_many: %zu of %u: %s", sent, count, ec.message().c_str());
  }
  bool finish(side_figures* out) {
    std::error_code ec;
    writer->flush(ipc::forever, ec);
    return !ec || side_fail(out, "flush: %s", ec.message().c_str());
  }
};

struct api_many_receiver {
  ipc::reader* reader;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    uint32_t count = 0;
    return receive_many(message, MAX_MESSAGE_SIZE, 1, size, &count, out);
  }
  bool receive_many(unsigned char* messages, uint32_t size, uint32_t most, uint32_t* sizes, uint32_t* count,
                    side_figures* out) {
    std::span<const std::byte> views[MANY_MOST];
    std::error_code ec;
    size_t got = reader->receive_many(std::span(views, most), ipc::forever, ec);
    if (ec) {
      return side_fail(out, "receive_many: %s", ec.message().c_str());
    }
    for (size_t k = 0; k < got; ++k) {
      // At most a slot: a message of another size fails the loop's check by its size.
      sizes[k] = static_cast<uint32_t>(views[k].size());
      std::memcpy(messages + k * many_slot(size), views[k].data(), std::min<size_t>(views[k].size(), size));
    }
    *count = static_cast<uint32_t>(got);
    return true;
  }
};

// The same reader taking a message as its parts with receive_parts, views into the blocks, and
// copying each into its buffer: the copy receive makes when it gathers a split message, made
// here by the caller. A message of more parts than the call gives comes from receive.
struct api_parts_receiver {
  ipc::reader* reader;
  std::vector<std::span<const std::byte>> views = std::vector<std::span<const std::byte>>(ipc::reader::PARTS_MOST);

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    std::error_code ec;
    size_t n = reader->receive_parts(views, ipc::forever, ec);
    if (ec == ipc::errc::too_large && n > views.size()) {
      n = reader->receive(std::as_writable_bytes(std::span(message, MAX_MESSAGE_SIZE)), ipc::forever, ec);
      *size = static_cast<uint32_t>(n);
      return !ec || side_fail(out, "receive: %s", ec.message().c_str());
    }
    if (ec) {
      return side_fail(out, "receive_parts: %s", ec.message().c_str());
    }
    size_t at = 0;
    for (size_t k = 0; k < n; ++k) {
      if (views[k].size() > MAX_MESSAGE_SIZE - at) {
        return side_fail(out, "receive_parts: a message past %u bytes", MAX_MESSAGE_SIZE);
      }
      std::memcpy(message + at, views[k].data(), views[k].size());
      at += views[k].size();
    }
    *size = static_cast<uint32_t>(at);
    return true;
  }
};

// The reader waits in ipc::wait_any over its own reader and idle ones, then takes the message
// without waiting. The scan starts after the one served last, so each call looks at every idle
// reader before it comes back to the run's.
struct api_wait_any_receiver {
  ipc::reader* reader;
  std::vector<ipc::reader*>* readers;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      std::error_code ec;
      int ready = ipc::wait_any(*readers, ipc::forever, ec);
      if (ec || ready != 0) {
        return side_fail(out, "wait_any gave %d: %s", ready, ec.message().c_str());
      }
      size_t got = reader->receive(std::as_writable_bytes(std::span(message, MAX_MESSAGE_SIZE)),
                                   std::chrono::nanoseconds::zero(), ec);
      // A message split over blocks makes the reader ready with its first part: the receive
      // keeps what came and times out until the rest is there.
      if (ec == ipc::errc::timed_out) {
        continue;
      }
      if (ec) {
        return side_fail(out, "receive after wait_any: %s", ec.message().c_str());
      }
      *size = static_cast<uint32_t>(got);
      return true;
    }
  }
};

// How a row uses the API: the writer's delivery, how both sides wait, and over how many
// readers the reader waits in wait_any (0: it waits in its receive).
struct api_setup {
  ipc::delivery deliver;
  ipc::wait_policy wait;
  int wait_any = 0;
  bool many = false;  // send_many and receive_many
  bool parts = false;  // receive_parts
};

constexpr api_setup BATCHED{ipc::delivery::batched, ipc::WAIT_DEFAULT};
constexpr api_setup IMMEDIATE{ipc::delivery::immediate, ipc::WAIT_DEFAULT};
constexpr api_setup IMMEDIATE_SPIN{ipc::delivery::immediate, ipc::WAIT_SPIN};
constexpr api_setup WAIT_ANY_64{ipc::delivery::immediate, ipc::WAIT_DEFAULT, 64};
constexpr api_setup BATCHED_MANY{ipc::delivery::batched, ipc::WAIT_DEFAULT, 0, true};
constexpr api_setup IMMEDIATE_MANY{ipc::delivery::immediate, ipc::WAIT_DEFAULT, 0, true};
constexpr api_setup BATCHED_PARTS{ipc::delivery::batched, ipc::WAIT_DEFAULT, 0, false, true};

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
  // With wait_any: the idle channels, each with a writer that sends nothing, and the readers
  // wait_any is given, `reader` first.
  std::vector<ipc::reader> idle;
  std::vector<ipc::writer> idle_writers;
  std::vector<std::string> idle_names;
  std::vector<ipc::reader*> readers;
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
  if (SETUP.wait_any > 0 && !link->back) {
    run->readers.push_back(&run->reader);
    for (int i = 1; i < SETUP.wait_any; ++i) {
      char name[TEXT_SIZE];
      object_name(name, sizeof name, link->run_number * 100 + i, "idle");
      run->idle_names.emplace_back(name);
      run->idle.push_back(ipc::reader::create(name, ec, reader_options<SETUP>()));
      if (!ec) {
        run->idle_writers.push_back(ipc::writer::join(name, ec, writer_options<SETUP>()));
      }
      if (ec) {
        std::snprintf(link->error, sizeof link->error, "idle channel %.100s: %.120s", name, ec.message().c_str());
        delete run;
        return false;
      }
    }
    for (ipc::reader& idle : run->idle) {
      run->readers.push_back(&idle);
    }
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
  if constexpr (SETUP.many) {
    api_many_sender sender{&writer};
    return produce_messages(plan, link->shared, &sender, out);
  } else {
    api_sender sender{&writer};
    return produce_messages(plan, link->shared, &sender, out);
  }
}

template <const api_setup& SETUP>
bool consume(const run_plan* plan, run_link* link, side_figures* out) {
  if constexpr (SETUP.wait_any > 0) {
    api_wait_any_receiver receiver{&run_of(link)->reader, &run_of(link)->readers};
    return consume_messages(plan, link->shared, &receiver, out);
  } else if constexpr (SETUP.many) {
    api_many_receiver receiver{&run_of(link)->reader};
    return consume_messages(plan, link->shared, &receiver, out);
  } else if constexpr (SETUP.parts) {
    api_parts_receiver receiver{&run_of(link)->reader};
    return consume_messages(plan, link->shared, &receiver, out);
  } else {
    api_receiver receiver{&run_of(link)->reader};
    return consume_messages(plan, link->shared, &receiver, out);
  }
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

template <const api_setup& SETUP>
bool pong(const run_plan* plan, run_link* there, run_link* back, side_figures* out) {
  api_sender sender{&run_of(back)->writer};
  if constexpr (SETUP.wait_any > 0) {
    api_wait_any_receiver receiver{&run_of(there)->reader, &run_of(there)->readers};
    return pong_messages(plan, there->shared, &receiver, &sender, out);
  } else {
    api_receiver receiver{&run_of(there)->reader};
    return pong_messages(plan, there->shared, &receiver, &sender, out);
  }
}

void destroy(run_link* link) { delete run_of(link); }

void abandon(run_link* link) {
  channel_objects_remove(link->arg);
  // The idle channels' names, made the same way as in create.
  for (int i = 1; i < 64; ++i) {
    char name[TEXT_SIZE];
    object_name(name, sizeof name, link->run_number * 100 + i, "idle");
    channel_objects_remove(name);
  }
}

template <const api_setup& SETUP>
constexpr transport api_transport(const char* name, const char* label, const char* setup, side_kind kind,
                                  uint32_t modes) {
  return {name,        label,   setup,   kind,    create<SETUP>, produce<SETUP>, consume<SETUP>, ping<SETUP>,
          pong<SETUP>, destroy, abandon, nullptr, modes};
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

extern const transport API_BATCHED_MANY = api_transport<BATCHED_MANY>(
    "api-batched-many", "messages API, batched, send_many",
    "delivery::batched; the writer sends groups of up to 64 messages with send_many, the reader takes up to 64 "
    "views with receive_many and copies each into its buffer; two threads",
    side_kind::threads, THROUGHPUT);

extern const transport API_BATCHED_PARTS = api_transport<BATCHED_PARTS>(
    "api-batched-parts", "messages API, batched, receive_parts",
    "delivery::batched; the reader takes each message as views into the blocks with receive_parts and copies "
    "them into its buffer; two threads",
    side_kind::threads, THROUGHPUT);

extern const transport API_IMMEDIATE_MANY = api_transport<IMMEDIATE_MANY>(
    "api-immediate-many", "messages API, immediate, send_many",
    "the same with delivery::immediate: each group delivered at the end of its send_many; two threads",
    side_kind::threads, THROUGHPUT);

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

extern const transport API_WAIT_ANY_64 = api_transport<WAIT_ANY_64>(
    "api-wait-any-64", "messages API, wait_any of 64",
    "delivery::immediate; the reader waits in ipc::wait_any on 64 readers (the run's and 63 idle ones, each with a "
    "writer that sends nothing), then receives without waiting; two threads",
    side_kind::threads, mode_bit(run_mode::throughput) | mode_bit(run_mode::round_trip));
