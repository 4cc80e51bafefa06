"""Two processes: a Python writer killed with SIGKILL leaves the reader everything it sent."""

import os
import random
import signal
import struct
import subprocess

import pytest

import ipc_channel
from conftest import python_child

# The writer sends numbered messages of sizes from 8 bytes to a few blocks; each one's bytes
# follow from its number, so the reader checks every one.
WRITER = r"""
import os, signal, struct, sys
import ipc_channel

name, count, kill_self = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"

def message(n):
    size = 8 + (n * 2654435761) % 9000
    return struct.pack("<Q", n) + bytes([n % 251]) * (size - 8)

writer = ipc_channel.Writer.join(name)
print("joined", flush=True)
for n in range(count):
    writer.send(message(n), 30)
if kill_self:
    os.kill(os.getpid(), signal.SIGKILL)  # no close, no exit handler: as a crash
writer.close()
"""


def expected(n):
    size = 8 + (n * 2654435761) % 9000
    return struct.pack("<Q", n) + bytes([n % 251]) * (size - 8)


def receive_until_gone(reader, got=0):
    """How many messages came in all, checking each from number `got` on, until PeerGone."""
    while True:
        try:
            message = reader.receive(30)
        except ipc_channel.PeerGone:
            return got
        assert message == expected(got), f"message {got} is wrong (lost, repeated or reordered)"
        got += 1


@pytest.mark.parametrize("when", ["after_the_last_send", "at_a_random_point"])
def test_a_killed_writer_leaves_everything_it_sent_then_peer_gone(name, when):
    count = 20000
    with ipc_channel.Reader.create(name) as reader:
        child = python_child(WRITER, name, count, 1 if when == "after_the_last_send" else 0,
                             stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"joined\n"
            if when == "at_a_random_point":
                # Read some first, so the kill lands while the writer is busy sending.
                for n in range(random.randrange(100, 5000)):
                    assert reader.receive(30) == expected(n)
                os.kill(child.pid, signal.SIGKILL)
                child.wait(30)
                got = receive_until_gone(reader, n + 1)
                assert got <= count
            else:
                got = receive_until_gone(reader)
                assert got == count
            assert child.wait(30) == -signal.SIGKILL
            assert not reader.peer_alive
        finally:
            child.kill()
            child.wait()
