"""numpy arrays over a channel, with their dtype and shape.

An array travels as two messages: a small header (dtype, shape, memory order)
and the array's bytes, which send copies once into the ring and receive once
out of it, into the array it returns (or the one given as `out`). Arrays of
Python objects cannot travel: their elements are pointers into one process.
"""

import ast

from ._ipc_channel import Corrupt

_MAGIC = b"ipc_channel array 1\n"
_HEADER_MAX = 1 << 16


def _numpy():
    import numpy  # imported on first use: the module itself needs no numpy

    return numpy


def send_array(writer, array, timeout=None):
    """Sends numpy `array` (any dtype without Python objects, any shape).

    A C- or Fortran-contiguous array is sent from its own memory; any other
    is made contiguous first (one more copy). Timeouts and errors as
    Writer.send.
    """
    np = _numpy()
    array = np.asanyarray(array)
    if array.dtype.hasobject:
        raise ValueError("an array of Python objects cannot be sent: its elements are pointers into this process")
    fortran = array.ndim > 1 and array.flags.f_contiguous and not array.flags.c_contiguous
    if not (array.flags.c_contiguous or fortran):
        array = np.ascontiguousarray(array)
    header = {
        "descr": np.lib.format.dtype_to_descr(array.dtype),
        "shape": tuple(int(n) for n in array.shape),
        "fortran_order": fortran,
    }
    writer.send(_MAGIC + repr(header).encode("ascii"), timeout)
    # A 0-d or empty array has no buffer view of its own worth taking: its bytes are sent.
    writer.send(array.reshape(-1, order="A").view(np.uint8) if array.size else b"", timeout)


def _parse_header(message):
    np = _numpy()
    if not message.startswith(_MAGIC) or len(message) > _HEADER_MAX:
        raise Corrupt("not an array's header: a message sent by send_array was expected")
    try:
        header = ast.literal_eval(message[len(_MAGIC):].decode("ascii"))
        dtype = np.lib.format.descr_to_dtype(header["descr"])
        shape = tuple(int(n) for n in header["shape"])
        fortran = bool(header["fortran_order"])
    except (ValueError, SyntaxError, KeyError, TypeError, UnicodeDecodeError) as e:
        raise Corrupt(f"an array's header that cannot be read: {e}") from None
    if any(n < 0 for n in shape):
        raise Corrupt(f"an array's header with a negative dimension: {shape}")
    return dtype, shape, fortran


def receive_array(reader, timeout=None, out=None):
    """Receives an array sent by send_array: a new numpy array with the sent
    dtype and shape, or `out` filled in place when given (it must have that
    dtype and shape and be contiguous in the order sent; ValueError, and the array is dropped,
    when not). Timeouts and errors as Reader.receive; Corrupt when the next
    message is not an array's header or its bytes do not match it.
    """
    np = _numpy()
    dtype, shape, fortran = _parse_header(reader.receive(timeout))
    if out is None:
        out = np.empty(shape, dtype, order="F" if fortran else "C")
        mismatch = None
    elif out.dtype != dtype or out.shape != shape:
        mismatch = f"out has dtype {out.dtype} and shape {out.shape}; the array sent has {dtype} and {shape}"
    elif not (out.flags.f_contiguous if fortran else out.flags.c_contiguous) or not out.flags.writeable:
        order = "Fortran" if fortran else "C"
        mismatch = f"out is not a writable {order}-contiguous array, the order the array was sent in"
    else:
        mismatch = None
    if mismatch is not None:
        reader.receive(timeout)  # the array's bytes, so the next receive starts at the next message
        raise ValueError(mismatch)
    target = out.reshape(-1, order="A").view(np.uint8) if out.size else bytearray(0)
    size = reader.receive_into(target, timeout)
    if size != out.nbytes:
        raise Corrupt(f"an array of {out.nbytes} bytes came with {size}")
    return out
