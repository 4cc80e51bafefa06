#!/usr/bin/python3
"""Python processes passing messages: ipc_channel next to multiprocessing and pyzmq.

Two rounds, each a producer process and a consumer process (this one), one
transport after the other, in one run on the same placement:

  1 KiB messages:       messages/s, each a bytes object of 1024 bytes
  8 MiB numpy arrays:   GB/s, each a float64 array of 1 Mi elements

Every message carries its sequence number, which the consumer checks: a
transport that loses, repeats or reorders one ends the run with a line that
says so and status 1. Each figure is the median of --repeats runs, with their
range; "x Queue" and "x pyzmq" divide it by those transports' medians.

  PYTHONPATH=<where ipc_channel is> bench/python_compare.py [--cpus A,B] [--repeats N] [--quick]
"""

import argparse
import multiprocessing
import os
import statistics
import struct
import sys
import time

import numpy as np

import ipc_channel

try:
    import zmq
except ImportError:  # the row is left out and the table says so
    zmq = None

SMALL = 1024
ARRAY_ELEMENTS = 1 << 20  # float64: 8 MiB
ARRAY_BYTES = ARRAY_ELEMENTS * 8


def pin(cpu):
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})


def small_message(n):
    return struct.pack("<Q", n) + bytes(SMALL - 8)


def array_message(n):
    a = np.empty(ARRAY_ELEMENTS, np.float64)
    a.fill(0.5)
    a[0] = n
    return a


class Mismatch(Exception):
    pass


def check_small(message, n):
    if len(message) != SMALL or struct.unpack_from("<Q", message)[0] != n:
        got = struct.unpack_from("<Q", message)[0] if len(message) >= 8 else None
        raise Mismatch(f"message {n} expected, got number {got} of {len(message)} bytes")


def check_array(a, n):
    if a.shape != (ARRAY_ELEMENTS,) or a[0] != n or a[-1] != 0.5:
        raise Mismatch(f"array {n} expected, got one of shape {a.shape} numbered {a[0] if a.size else None}")


# ---- the transports: each a producer run in the child, a consumer run here -------------------
#
# A producer gets (endpoint, kind, count); a consumer returns the seconds from the first message
# to the last, which then count as count - 1 intervals.


class Channel:
    name = "ipc_channel"

    def __init__(self, tag, batched=False):
        self.channel = f"pycompare_{os.getpid()}_{tag}"
        self.batched = batched
        if batched:
            self.name = "ipc_channel, batched"
        self.reader = ipc_channel.Reader.create(self.channel)

    def produce(self, kind, count):
        with ipc_channel.Writer.join(self.channel, batched=self.batched) as writer:
            if kind == "small":
                for n in range(count):
                    writer.send(small_message(n))
            else:
                for n in range(count):
                    ipc_channel.send_array(writer, array_message(n))
            writer.flush()

    def consume(self, kind, count):
        r = self.reader
        if kind == "small":
            check_small(r.receive(), 0)
            start = time.perf_counter()
            for n in range(1, count):
                check_small(r.receive(), n)
        else:
            check_array(ipc_channel.receive_array(r), 0)
            start = time.perf_counter()
            for n in range(1, count):
                check_array(ipc_channel.receive_array(r), n)
        return time.perf_counter() - start

    def close(self):
        self.reader.close()


class ChannelInto(Channel):
    """The same channel, each array received into one array the consumer keeps."""

    name = "ipc_channel, into one array"

    def consume(self, kind, count):
        out = np.empty(ARRAY_ELEMENTS, np.float64)
        r = self.reader
        check_array(ipc_channel.receive_array(r, out=out), 0)
        start = time.perf_counter()
        for n in range(1, count):
            check_array(ipc_channel.receive_array(r, out=out), n)
        return time.perf_counter() - start


class Queue:
    name = "multiprocessing.Queue"

    def __init__(self, tag):
        self.queue = multiprocessing.get_context("fork").Queue(maxsize=1000)

    def produce(self, kind, count):
        make = small_message if kind == "small" else array_message
        for n in range(count):
            self.queue.put(make(n))
        self.queue.close()
        self.queue.join_thread()

    def consume(self, kind, count):
        check = check_small if kind == "small" else check_array
        q = self.queue
        check(q.get(), 0)
        start = time.perf_counter()
        for n in range(1, count):
            check(q.get(), n)
        return time.perf_counter() - start

    def close(self):
        self.queue.close()


class Pipe:
    name = "multiprocessing.Pipe"

    def __init__(self, tag):
        self.receiving, self.sending = multiprocessing.get_context("fork").Pipe(duplex=False)

    def produce(self, kind, count):
        self.receiving.close()
        make = small_message if kind == "small" else array_message
        for n in range(count):
            self.sending.send_bytes(make(n))  # the buffer itself, without pickling
        self.sending.close()

    def consume(self, kind, count):
        self.sending.close()
        p = self.receiving
        if kind == "small":
            get = p.recv_bytes
            check = check_small
        else:
            def get():
                return np.frombuffer(p.recv_bytes(), np.float64)
            check = check_array
        check(get(), 0)
        start = time.perf_counter()
        for n in range(1, count):
            check(get(), n)
        return time.perf_counter() - start

    def close(self):
        self.receiving.close()


class Zmq:
    name = "pyzmq PUSH/PULL ipc://"

    def __init__(self, tag):
        self.address = f"ipc:///tmp/pycompare_{os.getpid()}_{tag}"
        self.context = zmq.Context()
        self.pull = self.context.socket(zmq.PULL)
        self.pull.bind(self.address)

    def produce(self, kind, count):
        context = zmq.Context()  # a context of its own: one is not carried over a fork
        push = context.socket(zmq.PUSH)
        push.connect(self.address)
        if kind == "small":
            for n in range(count):
                push.send(small_message(n))
        else:
            for n in range(count):
                push.send(array_message(n), copy=False)
        push.close(linger=-1)
        context.term()

    def consume(self, kind, count):
        pull = self.pull
        if kind == "small":
            get = pull.recv
            check = check_small
        else:
            def get():
                return np.frombuffer(pull.recv(copy=False).buffer, np.float64)
            check = check_array
        check(get(), 0)
        start = time.perf_counter()
        for n in range(1, count):
            check(get(), n)
        return time.perf_counter() - start

    def close(self):
        self.pull.close(linger=0)
        self.context.term()
        path = self.address[len("ipc://"):]
        if os.path.exists(path):
            os.unlink(path)


def producer_main(transport, kind, count, cpu):
    pin(cpu)
    transport.produce(kind, count)


def run_once(make, tag, kind, count, cpus):
    transport = make(tag)
    context = multiprocessing.get_context("fork")
    child = context.Process(target=producer_main, args=(transport, kind, count, cpus[0]))
    child.start()
    try:
        seconds = transport.consume(kind, count)
    finally:
        child.join(60)
        if child.is_alive():
            child.kill()
            child.join()
        transport.close()
    if child.exitcode != 0:
        raise Mismatch(f"the producer of {transport.name} exited with status {child.exitcode}")
    return (count - 1) / seconds


def si(value, unit=""):
    for scale, prefix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if value >= scale:
            return f"{value / scale:.3g}{prefix}{unit}"
    return f"{value:.3g} {unit}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", help="pin the producer to CPU A and the consumer to CPU B")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="few messages: checks the script, not speed")
    args = parser.parse_args()
    cpus = [None, None]
    if args.cpus:
        cpus = [int(c) for c in args.cpus.split(",")]
        if len(cpus) != 2:
            parser.error("--cpus takes two CPU numbers, A,B")
    pin(cpus[1])
    scale = 0.01 if args.quick else 1.0

    small = [(Channel.name, Channel, 400_000),
             ("ipc_channel, batched", lambda tag: Channel(tag, batched=True), 400_000),
             (Queue.name, Queue, 100_000), (Pipe.name, Pipe, 200_000)]
    arrays = [(Channel.name, Channel, 200), (ChannelInto.name, ChannelInto, 200), (Queue.name, Queue, 100),
              (Pipe.name, Pipe, 100)]
    if zmq is not None:
        small.append((Zmq.name, Zmq, 200_000))
        arrays.append((Zmq.name, Zmq, 200))

    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, pyzmq {zmq.__version__ if zmq else 'missing'}; "
          f"producer on CPU {cpus[0]}, consumer on CPU {cpus[1]}; median of {args.repeats} [range]")
    status = 0
    for kind, rows, unit, per in (("small", small, "messages/s", 1), ("array", arrays, "GB/s", ARRAY_BYTES / 1e9)):
        results = {}
        for i, (label, make, count) in enumerate(rows):
            count = max(int(count * scale), 3)
            try:
                results[label] = [run_once(make, f"{kind}{i}_{r}", kind, count, cpus) * per
                                  for r in range(args.repeats)]
            except Mismatch as e:
                print(f"python_compare: {e}", file=sys.stderr)
                status = 1
        medians = {label: statistics.median(rates) for label, rates in results.items()}
        queue = medians.get(Queue.name)
        pyzmq = medians.get(Zmq.name)
        title = "1 KiB messages" if kind == "small" else "8 MiB numpy arrays (float64)"
        print()
        print(f"{title:<30} {unit:>22}  x Queue  x pyzmq")
        for label, rates in results.items():
            median = medians[label]
            if kind == "small":
                figure = f"{si(median)} [{si(min(rates))}-{si(max(rates))}]"
            else:
                figure = f"{median:.2f} [{min(rates):.2f}-{max(rates):.2f}]"
            xq = f"{median / queue:7.1f}" if queue else "      -"
            xz = f"{median / pyzmq:7.1f}" if pyzmq else "      -"
            print(f"{label:<30} {figure:>22}  {xq}  {xz}")
    if zmq is None:
        print("\npyzmq not found: its rows are left out (Debian: python3-zmq)")
    return status


if __name__ == "__main__":
    sys.exit(main())
