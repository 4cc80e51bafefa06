"""areceive and asend: waits on the asyncio event loop.

Neither starts a thread of its own (but asend of a message larger than a
block, below). Each first tries without waiting; every end has a wait
handle (fileno()), which the loop then watches with add_reader, trying again
when it fires. A publisher's handle fires for a subscriber that died holding
it back only where the system watches processes (Linux 5.3 and later,
Windows), so its asend also tries again every _RECHECK seconds. An
end without a handle (a channel made by the block-level calls) is polled,
after a pause that doubles from 50 us up to 2 ms while nothing comes.
"""

import asyncio

from ._ipc_channel import BLOCK_PAYLOAD_MAX, TOPIC_BLOCK_PAYLOAD_MAX, Publisher
from ._ipc_channel import Error
from ._ipc_channel import TimeoutError as _Timeout

_POLL_FIRST = 50e-6
_POLL_MAX = 2e-3
# How often a publisher's asend looks again without its handle firing: the interval at which a
# send looks at the marks of the subscribers holding it back.
_RECHECK = 0.1

# The handles some task awaits now, per loop: a loop watches a descriptor for one callback only.
_watched = set()


def _handle(endpoint):
    # Made before the first try, so that what comes after that try fires it.
    fileno = getattr(endpoint, "fileno", None)
    if fileno is None:
        return None
    try:
        return fileno()
    except Error:  # an endpoint without one (a channel made by the block-level calls): poll
        return None


async def _until(endpoint, attempt, timeout):
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + max(timeout, 0.0)
    fd = _handle(endpoint)
    pause = _POLL_FIRST
    while True:
        try:
            return attempt()
        except _Timeout:
            if deadline is not None and loop.time() >= deadline:
                raise
        left = None if deadline is None else max(deadline - loop.time(), 0.0)
        if isinstance(endpoint, Publisher):
            left = _RECHECK if left is None else min(left, _RECHECK)
        if fd is None:
            await asyncio.sleep(pause if left is None else min(pause, left))
            pause = min(pause * 2, _POLL_MAX)
            continue
        key = (id(loop), fd)
        if key in _watched:
            raise RuntimeError("another task already awaits this endpoint: one task at a time on each")
        ready = loop.create_future()
        _watched.add(key)
        loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
        try:
            await asyncio.wait_for(ready, left)
        except asyncio.TimeoutError:
            pass
        finally:
            loop.remove_reader(fd)
            _watched.discard(key)


async def areceive(self, timeout=None):
    """The next message as bytes, awaited on the running event loop (as
    receive: TimeoutError after `timeout` seconds, None for no limit)."""
    return await _until(self, lambda: self.receive(0), timeout)


async def asend(self, message, timeout=None):
    """Sends `message`, awaiting room on the running event loop (as send).

    A message larger than one block (BLOCK_PAYLOAD_MAX bytes) streams through
    the ring as the reader takes it and cannot be tried again after a part
    went: it is sent by one blocking send in the loop's default executor
    (its pool of threads), so the loop goes on meanwhile."""
    one_block = TOPIC_BLOCK_PAYLOAD_MAX if isinstance(self, Publisher) else BLOCK_PAYLOAD_MAX
    if memoryview(message).nbytes > one_block:
        return await asyncio.get_running_loop().run_in_executor(None, self.send, message, timeout)
    return await _until(self, lambda: self.send(message, 0), timeout)
