"""send_array / receive_array: dtype, shape and memory order survive the trip."""

import threading

import numpy as np
import pytest

import ipc_channel

DTYPES = ["?", "i1", "u1", "<i2", ">i4", "<u8", "<f2", "<f4", ">f8", "<c16", "<M8[ns]", "<m8[s]", "S7", "<U3",
          [("x", "<f4"), ("id", "<u2"), ("tag", "S3")]]
SHAPES = [(), (0,), (1,), (7,), (3, 4), (2, 0, 5), (2, 3, 4)]


@pytest.fixture
def pair(name):
    with ipc_channel.Reader.create(name) as reader, ipc_channel.Writer.join(name) as writer:
        yield reader, writer


def sample(dtype, shape, seed=1):
    rng = np.random.default_rng(seed)
    raw = rng.integers(0, 256, size=int(np.prod(shape)) * np.dtype(dtype).itemsize, dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


def same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes(order="A") == b.tobytes(order="A")


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_every_dtype_in_every_shape(pair, dtype):
    reader, writer = pair
    for shape in SHAPES:
        sent = sample(dtype, shape)
        ipc_channel.send_array(writer, sent)
        got = ipc_channel.receive_array(reader, 5)
        assert same(sent, got), (dtype, shape)


@pytest.mark.parametrize("make", [
    lambda a: np.asfortranarray(a),  # sent as laid out, received Fortran-ordered
    lambda a: a[:, ::2],  # not contiguous: made so first
    lambda a: a.T,
], ids=["fortran", "strided", "transposed"])
def test_memory_orders(pair, make):
    reader, writer = pair
    sent = make(sample("<f8", (6, 8)))
    ipc_channel.send_array(writer, sent)
    got = ipc_channel.receive_array(reader, 5)
    assert got.dtype == sent.dtype and got.shape == sent.shape and (got == sent).all()


def test_a_large_array_into_a_given_one(pair):
    reader, writer = pair
    sent = sample("<f4", (1024, 2048))  # 8 MiB: four times the ring, streamed
    out = np.zeros_like(sent)

    sender = threading.Thread(target=ipc_channel.send_array, args=(writer, sent, 30))
    sender.start()
    assert ipc_channel.receive_array(reader, 30, out=out) is out
    sender.join()
    assert out.tobytes() == sent.tobytes()


def test_refused(pair):
    reader, writer = pair
    with pytest.raises(ValueError):
        ipc_channel.send_array(writer, np.array([object()]))
    ipc_channel.send_array(writer, np.arange(4))
    with pytest.raises(ValueError):  # a mismatched out: the array is dropped, the next one is read
        ipc_channel.receive_array(reader, 5, out=np.zeros(5))
    ipc_channel.send_array(writer, np.arange(3))
    assert (ipc_channel.receive_array(reader, 5) == np.arange(3)).all()
    writer.send(b"not an array")
    with pytest.raises(ipc_channel.Corrupt):
        ipc_channel.receive_array(reader, 5)
