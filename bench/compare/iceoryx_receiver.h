#pragma once
// The receiving side of an iceoryx subscriber, shared by the one-to-one row and the fan-out
// rows: one sample taken, checked, copied out and released per call.

#include <cstdint>
#include <cstring>

#include "iceoryx_posh/mepoo/chunk_header.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "side.h"
#include "transport.h"

// Takes while samples are there; with a WaitSet it sleeps in it when there are none, without
// one it polls.
struct iceoryx_receiver {
  iox::popo::UntypedSubscriber* subscriber;
  iox::popo::WaitSet<>* waitset;

  bool receive(unsigned char* message, uint32_t* size, side_figures* out) {
    for (;;) {
      auto taken = subscriber->take();
      if (!taken.has_error()) {
        const void* payload = taken.value();
        uint32_t got = iox::mepoo::ChunkHeader::fromUserPayload(payload)->userPayloadSize();
        if (got > MAX_MESSAGE_SIZE) {
          subscriber->release(payload);
          return side_fail(out, "a sample of %u bytes", got);
        }
        std::memcpy(message, payload, got);
        subscriber->release(payload);
        *size = got;
        return true;
      }
      if (taken.get_error() != iox::popo::ChunkReceiveResult::NO_CHUNK_AVAILABLE) {
        return side_fail(out, "take failed (error %d)", static_cast<int>(taken.get_error()));
      }
      if (waitset != nullptr) {
        waitset->wait();
      } else {
        cpu_relax();
      }
    }
  }
};
