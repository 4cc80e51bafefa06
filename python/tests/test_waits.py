"""Waits: other Python threads run meanwhile, Ctrl-C ends one without a limit, wait_any."""

import signal
import subprocess
import threading
import time

import pytest

import ipc_channel
from conftest import python_child


def test_a_wait_lets_other_threads_run(name):
    with ipc_channel.Reader.create(name) as reader, ipc_channel.Writer.join(name) as writer:
        got = []
        waiting = threading.Thread(target=lambda: got.append(reader.receive(30)))
        waiting.start()
        # Pure Python work on this thread while the other waits: it only progresses when the wait
        # let go of the GIL.
        deadline = time.monotonic() + 0.2
        spins = 0
        while time.monotonic() < deadline:
            spins += 1
        writer.send(b"after the work")
        waiting.join(30)
        assert got == [b"after the work"] and spins > 1000


def test_two_threads_on_one_reader_take_turns(name):
    count = 4000
    with ipc_channel.Reader.create(name) as reader, ipc_channel.Writer.join(name) as writer:
        got = []

        def take():
            for _ in range(count // 2):
                got.append(int(reader.receive(30)))

        takers = [threading.Thread(target=take) for _ in range(2)]
        for t in takers:
            t.start()
        for n in range(count):
            writer.send(b"%d" % n, 30)
        for t in takers:
            t.join(60)
        assert sorted(got) == list(range(count))  # each message to exactly one of them


WAITER = r"""
import sys
import ipc_channel
reader = ipc_channel.Reader.create(sys.argv[1])
print("waiting", flush=True)
try:
    reader.receive()  # no limit
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_ends_a_wait_without_a_limit(name):
    child = python_child(WAITER, name, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.2)  # inside the wait
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
        assert out == "interrupted\n" and child.returncode == 0
    finally:
        child.kill()
        child.wait()


def test_wait_any_over_many_readers_serves_the_ready_ones_in_turn(name):
    count = 100  # more than one system wait takes on some systems
    readers = [ipc_channel.Reader.create(f"{name}_{i}") for i in range(count)]
    writers = [ipc_channel.Writer.join(f"{name}_{i}") for i in range(count)]
    try:
        with pytest.raises(ipc_channel.TimeoutError):
            ipc_channel.wait_any(readers, 0.01)
        for i in (3, 64, 99):
            writers[i].send(b"%d" % i)
        seen = []
        for _ in range(3):
            i = ipc_channel.wait_any(readers, 5)
            seen.append(i)
            assert readers[i].receive(0) == b"%d" % i
        assert sorted(seen) == [3, 64, 99]
        # Everyone ready, twice over: each is served once in as many calls.
        for w in writers:
            w.send(b"1")
            w.send(b"2")
        served = []
        for _ in range(count):
            i = ipc_channel.wait_any(readers, 5)
            readers[i].receive(0)
            served.append(i)
        assert sorted(served) == list(range(count))
    finally:
        for e in readers + writers:
            e.close()


def test_a_join_waits_for_the_channel_to_appear(name):
    with pytest.raises(ipc_channel.FileNotFoundError):
        ipc_channel.Writer.join(name)  # only looks
    with pytest.raises(ipc_channel.FileNotFoundError):
        ipc_channel.Writer.join(name, timeout=0.3)  # more than one slice of the wait
    joined = []
    joining = threading.Thread(target=lambda: joined.append(ipc_channel.Writer.join(name, timeout=30)))
    joining.start()
    time.sleep(0.3)
    with ipc_channel.Reader.open(name) as reader:  # the reader comes later, and opens
        joining.join(30)
        with joined[0] as writer:
            writer.send(b"late")
        assert reader.receive(5) == b"late"
