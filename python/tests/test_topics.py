"""Topics: one publisher, many subscribers, each getting every message; and C++ on either side."""

import struct
import subprocess
import threading

import numpy as np
import pytest

import ipc_channel
from conftest import program


def message(n):
    size = 8 + (n * 2654435761) % 9000  # up to a few blocks: some split
    return struct.pack("<Q", n) + bytes([n % 251]) * (size - 8)


def test_every_subscriber_gets_every_message_in_order(name):
    count, subscribers = 3000, 3
    with ipc_channel.Publisher.create(name) as publisher:
        places = [ipc_channel.Subscriber.join(name) for _ in range(subscribers)]
        assert publisher.subscribers == subscribers
        got = [[] for _ in places]

        def take(i):
            for _ in range(count):
                got[i].append(places[i].receive(30))

        readers = [threading.Thread(target=take, args=(i,)) for i in range(subscribers)]
        for t in readers:
            t.start()
        for n in range(count):
            publisher.send(message(n), 30)
        for t in readers:
            t.join(60)
        for i in range(subscribers):
            assert got[i] == [message(n) for n in range(count)], f"subscriber {i}"
        for s in places:
            s.close()


def test_an_array_to_two_subscribers(name):
    with ipc_channel.Publisher.create(name) as publisher, ipc_channel.Subscriber.join(name) as a, \
            ipc_channel.Subscriber.join(name) as b:
        sent = np.arange(300, dtype=">i8").reshape(10, 30)  # split over blocks
        ipc_channel.send_array(publisher, sent)
        for s in (a, b):
            got = ipc_channel.receive_array(s, 5)
            assert got.dtype == sent.dtype and (got == sent).all()


def test_a_subscriber_gets_what_was_published_then_peer_gone(name):
    publisher = ipc_channel.Publisher.create(name)
    with ipc_channel.Subscriber.join(name) as subscriber:
        assert subscriber.peer_alive and subscriber.policy == "block"
        publisher.send(b"last")
        with subscriber.view(5) as mv:
            assert mv == b"last"
        publisher.close()
        with pytest.raises(ipc_channel.PeerGone):
            subscriber.receive(5)


def test_under_drop_a_slow_subscriber_loses_the_oldest(name):
    with ipc_channel.Publisher.create(name, policy="drop") as publisher, \
            ipc_channel.Subscriber.join(name) as subscriber:
        for n in range(20000):
            publisher.send(struct.pack("<Q", n) + bytes(1000), 0)  # never waits
        first = struct.unpack_from("<Q", subscriber.receive(5))[0]
        assert subscriber.lost == first > 0 and subscriber.policy == "drop"


@pytest.mark.parametrize("make, cls", [
    (lambda n: ipc_channel.Subscriber.join(n), ipc_channel.FileNotFoundError),
    (lambda n: [ipc_channel.Publisher.create(n), ipc_channel.Publisher.create(n)], ipc_channel.FileExistsError),
    (lambda n: ipc_channel.Publisher.create(n, policy="later"), ValueError),
], ids=["join_nothing", "create_twice", "bad_policy"])
def test_refused(name, make, cls):
    with pytest.raises(cls):
        make(name)


COUNT = 5000


def log_record(n):
    size = 1 + (n * 2654435761) % 3000
    text = f"record {n}: "
    while len(text) < size:
        text += chr(ord("a") + (n + len(text)) % 26)
    return text[:size].encode()


def test_python_publisher_cpp_subscriber(name):
    with ipc_channel.Publisher.create(name) as publisher:
        child = subprocess.Popen([program("topic_peer"), "subscribe", name, str(COUNT)], stdout=subprocess.PIPE,
                                 text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            for n in range(1, COUNT + 1):
                publisher.send(log_record(n), 30)
            out, _ = child.communicate(timeout=60)
            assert child.returncode == 0 and out == f"received {COUNT} records\n"
        finally:
            child.kill()
            child.wait()


def test_cpp_publisher_python_subscriber(name):
    child = subprocess.Popen([program("topic_peer"), "publish", name, str(COUNT)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        with ipc_channel.Subscriber.join(name) as subscriber:
            for n in range(1, COUNT + 1):
                assert subscriber.receive(30) == log_record(n), f"record {n}"
            out, _ = child.communicate(timeout=60)
            assert child.returncode == 0 and out == f"published {COUNT} records\n"
    finally:
        child.kill()
        child.wait()


def test_a_subscribers_fileno_fires_for_a_message_and_for_the_publisher_leaving(name):
    import select

    publisher = ipc_channel.Publisher.create(name)
    with ipc_channel.Subscriber.join(name) as subscriber:
        fd = subscriber.fileno()
        assert fd == subscriber.fileno()
        assert select.select([fd], [], [], 0)[0] == []
        threading.Timer(0.02, lambda: publisher.send(b"one")).start()
        assert select.select([fd], [], [], 10)[0] == [fd]
        assert subscriber.receive(0) == b"one"
        with pytest.raises(ipc_channel.TimeoutError):
            subscriber.receive(0)
        assert select.select([fd], [], [], 0)[0] == []
        publisher.close()
        assert select.select([fd], [], [], 10)[0] == [fd]
        with pytest.raises(ipc_channel.PeerGone):
            subscriber.receive(0)


def test_wait_any_over_readers_and_subscribers(name):
    reader = ipc_channel.Reader.create(f"{name}_c")
    writer = ipc_channel.Writer.join(f"{name}_c")
    publisher = ipc_channel.Publisher.create(f"{name}_t")
    subscriber = ipc_channel.Subscriber.join(f"{name}_t")
    ends = [reader, subscriber]
    try:
        with pytest.raises(ipc_channel.TimeoutError):
            ipc_channel.wait_any(ends, 0.01)
        threading.Timer(0.02, lambda: publisher.send(b"topic")).start()
        assert ipc_channel.wait_any(ends, 10) == 1
        assert subscriber.receive(0) == b"topic"
        # Both ready, twice over: served in turn.
        for n in range(2):
            writer.send(b"c%d" % n)
            publisher.send(b"t%d" % n)
        served = []
        for _ in range(4):
            i = ipc_channel.wait_any(ends, 5)
            served.append(i)
            ends[i].receive(0)
        assert sorted(served[:2]) == [0, 1] and sorted(served[2:]) == [0, 1]
        with pytest.raises(TypeError):
            ipc_channel.wait_any([reader, publisher], 0)
    finally:
        for e in (reader, writer, publisher, subscriber):
            e.close()
