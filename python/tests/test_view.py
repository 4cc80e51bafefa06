"""Reader.view: a memoryview into the channel that lives only inside the with."""

import gc

import numpy as np
import pytest

import ipc_channel

SIZES = [0, 1000, 3 * ipc_channel.BLOCK_PAYLOAD_MAX]  # empty, in one block, split (the reader's buffer)


@pytest.fixture
def pair(name):
    with ipc_channel.Reader.create(name) as reader, ipc_channel.Writer.join(name) as writer:
        yield reader, writer


@pytest.mark.parametrize("size", SIZES)
def test_the_view_shows_the_message_and_ends_with_the_with(pair, size):
    reader, writer = pair
    message = bytes(i % 251 for i in range(size))
    writer.send(message)
    writer.send(b"next")
    with reader.view(5) as mv:
        assert mv.readonly and mv.nbytes == size
        assert mv.tobytes() == message
        with pytest.raises(TypeError):
            mv[0:1] = b"x"
    for use in (lambda: mv.tobytes(), lambda: mv[0], lambda: len(mv), lambda: memoryview(mv), lambda: mv.obj):
        with pytest.raises(ValueError):
            use()
    assert reader.receive(5) == b"next"


KEEPERS = {
    "numpy": lambda mv: np.frombuffer(mv, dtype=np.uint8),  # holds the memoryview, not its buffer
    "numpy_of_the_object": lambda mv: np.frombuffer(mv.obj, dtype=np.uint8),
    "alias": lambda mv: [mv],
    "memoryview": lambda mv: memoryview(mv)[2:],
}


@pytest.mark.parametrize("keep", KEEPERS.values(), ids=KEEPERS.keys())
def test_a_reference_kept_past_the_with_blocks_the_reader_not_the_memory(pair, keep):
    reader, writer = pair
    writer.send(b"A" * 1000)
    with pytest.raises(BufferError):
        with reader.view(5) as mv:
            kept = keep(mv)
    del mv
    # The reader may not move on while the array looks at the message: the block stays as it was
    # while the writer sends, and the reader refuses every way of going on.
    for i in range(5):
        writer.send(bytes([i]) * 1000, 0)
    for go_on in (lambda: reader.receive(0), lambda: reader.receive_into(bytearray(10), 0),
                  lambda: reader.view(0).__enter__(), lambda: ipc_channel.wait_any([reader], 0)):
        with pytest.raises(BufferError):
            go_on()
    # Closing the reader does not unmap what the array shows.
    reader.close()
    shown = np.frombuffer(kept[0] if isinstance(kept, list) else kept, dtype=np.uint8)
    assert (shown == ord("A")).all()
    del kept, shown
    gc.collect()


def test_the_reader_goes_on_once_the_array_is_gone(pair):
    reader, writer = pair
    writer.send(b"first")
    writer.send(b"second")

    def first_as_array():
        with reader.view(5) as mv:
            return np.frombuffer(mv, dtype=np.uint8)  # caught at the exit, not after the return

    with pytest.raises(BufferError):
        first_as_array()
    gc.collect()
    assert reader.receive(5) == b"second"



def test_after_the_last_buffer_goes_the_reader_goes_on(pair):
    reader, writer = pair
    writer.send(b"first")
    writer.send(b"second")
    with pytest.raises(BufferError):
        with reader.view(5) as mv:
            kept = memoryview(mv)  # a view of its own on the same memory, left valid by the exit
    with pytest.raises(BufferError):
        reader.receive(0)
    assert kept.tobytes() == b"first"
    kept.release()
    assert reader.receive(5) == b"second"


def test_a_view_that_times_out_holds_nothing(pair):
    reader, writer = pair
    with pytest.raises(ipc_channel.TimeoutError):
        with reader.view(0.01):
            pass
    writer.send(b"x")
    assert reader.receive(5) == b"x"
