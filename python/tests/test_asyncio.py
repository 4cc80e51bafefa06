"""asyncio: one event loop serves many channels at once, with no thread per channel."""

import asyncio
import select
import struct
import threading

import ipc_channel

CHANNELS = 16
MESSAGES = 3000  # more than the ring holds, so senders wait for room as well


def test_sixteen_channels_on_one_loop(name):
    readers = [ipc_channel.Reader.create(f"{name}_{i}") for i in range(CHANNELS)]
    writers = [ipc_channel.Writer.join(f"{name}_{i}") for i in range(CHANNELS)]
    threads_before = threading.active_count()

    async def send_all(i):
        for n in range(MESSAGES):
            await writers[i].asend(struct.pack("<II", i, n) + bytes(n % 700), 30)

    async def receive_all(i):
        for n in range(MESSAGES):
            message = await readers[i].areceive(30)
            assert struct.unpack_from("<II", message) == (i, n) and len(message) == 8 + n % 700
        return i

    async def main():
        # Receivers start first and wait on empty channels; the senders then fill every ring.
        receiving = [asyncio.ensure_future(receive_all(i)) for i in range(CHANNELS)]
        await asyncio.sleep(0.01)
        assert threading.active_count() == threads_before
        await asyncio.gather(*(send_all(i) for i in range(CHANNELS)))
        return await asyncio.gather(*receiving)

    try:
        assert asyncio.run(asyncio.wait_for(main(), 120)) == list(range(CHANNELS))
    finally:
        for endpoint in readers + writers:
            endpoint.close()


def test_areceive_times_out_and_reports_peer_gone(name):
    with ipc_channel.Reader.create(name) as reader:
        writer = ipc_channel.Writer.join(name)

        async def main():
            try:
                await reader.areceive(0.05)
            except ipc_channel.TimeoutError:
                pass
            else:
                raise AssertionError("nothing was sent")
            await writer.asend(b"last")
            writer.close()
            assert await reader.areceive(5) == b"last"
            try:
                await reader.areceive(5)
            except ipc_channel.PeerGone:
                return True

        assert asyncio.run(main())


def test_subscribers_on_one_loop(name):
    with ipc_channel.Publisher.create(name) as publisher:
        subscribers = [ipc_channel.Subscriber.join(name) for _ in range(4)]

        async def take(s):
            return [await s.areceive(30) for _ in range(500)]

        async def main():
            taking = [asyncio.ensure_future(take(s)) for s in subscribers]
            for n in range(500):
                await publisher.asend(b"%d" % n, 30)
            return await asyncio.gather(*taking)

        try:
            expected = [b"%d" % n for n in range(500)]
            assert asyncio.run(asyncio.wait_for(main(), 60)) == [expected] * 4
        finally:
            for s in subscribers:
                s.close()


def test_the_wait_handle_fires_for_a_message_and_for_a_gone_writer(name):
    with ipc_channel.Reader.create(name) as reader:
        writer = ipc_channel.Writer.join(name)
        fd = reader.fileno()
        assert fd == reader.fileno()  # the same one every time
        for _ in range(2):
            try:
                reader.receive(0)  # arms it
            except ipc_channel.TimeoutError:
                pass
            assert select.select([fd], [], [], 0.05)[0] == []
            writer.send(b"wake")
            assert select.select([fd], [], [], 10)[0] == [fd]
            assert reader.receive(0) == b"wake"
        try:
            reader.receive(0)
        except ipc_channel.TimeoutError:
            pass
        writer.close()
        assert select.select([fd], [], [], 10)[0] == [fd]
        try:
            reader.receive(0)
        except ipc_channel.PeerGone:
            pass
        else:
            raise AssertionError("PeerGone expected")


def test_subscribers_await_their_handle_on_one_loop(name):
    # Four subscribers of two topics awaited on one loop, through their descriptors: each gets
    # its stream whole and in order, with the publishers sending from a thread.
    publishers = [ipc_channel.Publisher.create(f"{name}_{t}") for t in range(2)]
    subscribers = [ipc_channel.Subscriber.join(f"{name}_{t}") for t in range(2) for _ in range(2)]
    count = 2000

    def publish():
        for n in range(count):
            for t, p in enumerate(publishers):
                p.send(struct.pack("<II", t, n), 30)

    async def receive_all(k):
        t = k // 2
        for n in range(count):
            assert struct.unpack(
                "<II", await subscribers[k].areceive(30)) == (t, n)
        return k

    async def main():
        receiving = [asyncio.ensure_future(receive_all(k)) for k in range(4)]
        await asyncio.sleep(0.01)
        sender = threading.Thread(target=publish)
        sender.start()
        done = await asyncio.gather(*receiving)
        sender.join()
        return done

    try:
        assert all(s.fileno() >= 0 for s in subscribers)
        assert asyncio.run(asyncio.wait_for(main(), 120)) == [0, 1, 2, 3]
    finally:
        for e in publishers + subscribers:
            e.close()


def test_a_publishers_asend_on_a_full_topic_awaits_room(name):
    publisher = ipc_channel.Publisher.create(name)
    subscriber = ipc_channel.Subscriber.join(name)
    big = bytes(4000)  # a block each
    try:
        assert publisher.fileno() >= 0
        for _ in range(1000):
            try:
                publisher.send(big, 0)
            except ipc_channel.TimeoutError:
                break
        else:
            raise AssertionError("the topic never filled")

        moving = threading.Event()

        def make_room():
            subscriber.receive(5)
            moving.set()
            subscriber.receive(5)  # off the first block

        async def main():
            helper = threading.Timer(0.05, make_room)
            helper.start()
            await publisher.asend(big, 10)  # a block of its own: no room until the subscriber moves
            # The send went through only once there was room.
            assert moving.is_set()
            helper.join()

        asyncio.run(asyncio.wait_for(main(), 30))
    finally:
        publisher.close()
        subscriber.close()
