"""Shared-memory message channels between processes.

A Writer sends messages of any size to one Reader on the same machine, whole
and in order, through a ring in shared memory; a message is copied once on
the way in, and a reader may look at it in place (Reader.view) or copy it out
once (receive, receive_into). Waits and copies run with the GIL released.

    import ipc_channel

    with ipc_channel.Reader.create("telemetry") as reader:   # one process
        print(reader.receive(timeout=5.0))

    with ipc_channel.Writer.join("telemetry") as writer:     # another
        writer.send(b"hello")

A topic fans messages out: one Publisher, up to 64 Subscribers, each getting
every message. send_array and receive_array pass numpy arrays with their
dtype and shape; areceive and asend wait on an asyncio event loop.
"""

from ._ipc_channel import (
    BLOCK_PAYLOAD_MAX,
    Corrupt,
    Error,
    FileExistsError,
    FileNotFoundError,
    InvalidName,
    PeerGone,
    PermissionError,
    Publisher,
    Reader,
    RoleTaken,
    Subscriber,
    SubscriberView,
    TOPIC_BLOCK_PAYLOAD_MAX,
    TOPIC_SUBSCRIBERS_MAX,
    TimeoutError,
    TooLarge,
    View,
    Writer,
    wait_any,
)
from ._arrays import receive_array, send_array
from . import _aio

Reader.areceive = Subscriber.areceive = _aio.areceive
Writer.asend = Publisher.asend = _aio.asend
for _class in (Reader, Writer, View, Publisher, Subscriber, SubscriberView):
    _class.__module__ = __name__  # help() and repr() name the package, not the extension
del _class

__all__ = [
    "BLOCK_PAYLOAD_MAX",
    "Corrupt",
    "Error",
    "FileExistsError",
    "FileNotFoundError",
    "InvalidName",
    "PeerGone",
    "PermissionError",
    "Publisher",
    "Reader",
    "RoleTaken",
    "Subscriber",
    "SubscriberView",
    "TOPIC_BLOCK_PAYLOAD_MAX",
    "TOPIC_SUBSCRIBERS_MAX",
    "TimeoutError",
    "TooLarge",
    "View",
    "Writer",
    "receive_array",
    "send_array",
    "wait_any",
]
