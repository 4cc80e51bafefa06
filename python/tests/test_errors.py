"""Each error of the library reached once, as the exception a Python user catches."""

import builtins
import os
import subprocess

import pytest

import ipc_channel
from conftest import program


def timed_out(name):
    with ipc_channel.Reader.create(name) as reader:
        reader.receive(0.05)


def exists(name):
    with ipc_channel.Reader.create(name):
        ipc_channel.Writer.create(name)


def no_such_channel(name):
    ipc_channel.Writer.join(name)


def role_taken(name):
    with ipc_channel.Reader.create(name):
        ipc_channel.Reader.join(name)


def invalid_name(name):
    ipc_channel.Reader.create(name + "/x")


def peer_gone(name):
    with ipc_channel.Reader.create(name) as reader:
        with ipc_channel.Writer.join(name) as writer:
            writer.send(b"last")
        assert reader.receive(5) == b"last"  # what was sent is taken first
        reader.receive(5)


def too_large(name):
    with ipc_channel.Reader.create(name, max_message=100) as reader, ipc_channel.Writer.join(name) as writer:
        writer.send(bytes(101))
        reader.receive(5)


def corrupt(name):
    # A block that says it holds messages, with a record header that breaks the framing.
    with ipc_channel.Reader.create(name) as reader:
        subprocess.run([program("raw_block"), name, "IPM1zzzz"], check=True, timeout=30)
        reader.receive(5)


def permission(name):
    if os.geteuid() != 0:
        pytest.skip("needs root: a process of another user is refused the channel's objects")
    with ipc_channel.Reader.create(name):
        pid = os.fork()
        if pid == 0:  # the child, as nobody, on objects of mode 0600 owned by root
            code = 1
            try:
                os.setuid(65534)
                ipc_channel.Writer.join(name)
            except ipc_channel.PermissionError as e:
                code = 0 if name in str(e) and e.errc == "permission" else 2
            except BaseException:
                code = 3
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        raise ipc_channel.PermissionError("reached in the child")


def test_a_mode_that_lets_others_in(name):
    if os.geteuid() != 0:
        pytest.skip("needs root: a process of another user joins the channel")
    with ipc_channel.Reader.create(name, mode=0o666) as reader:
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.setuid(65534)
                with ipc_channel.Writer.join(name) as writer:
                    writer.send(b"from nobody")
                code = 0
            except BaseException:
                code = 2
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert reader.receive(5) == b"from nobody"


CASES = [
    (timed_out, ipc_channel.TimeoutError, builtins.TimeoutError, "timed_out"),
    (exists, ipc_channel.FileExistsError, builtins.FileExistsError, "exists"),
    (no_such_channel, ipc_channel.FileNotFoundError, builtins.FileNotFoundError, "no_such_channel"),
    (permission, ipc_channel.PermissionError, builtins.PermissionError, None),
    (role_taken, ipc_channel.RoleTaken, ipc_channel.Error, "role_taken"),
    (invalid_name, ipc_channel.InvalidName, builtins.ValueError, "invalid_name"),
    (peer_gone, ipc_channel.PeerGone, ipc_channel.Error, "peer_gone"),
    (too_large, ipc_channel.TooLarge, ipc_channel.Error, "too_large"),
    (corrupt, ipc_channel.Corrupt, ipc_channel.Error, "corrupt"),
]


@pytest.mark.parametrize("make, cls, builtin, errc", CASES, ids=[c[0].__name__ for c in CASES])
def test_each_error_is_its_exception_with_the_detail(name, make, cls, builtin, errc):
    with pytest.raises(cls) as caught:
        make(name)
    e = caught.value
    assert isinstance(e, ipc_channel.Error) and isinstance(e, builtin)
    if errc is not None:
        assert e.errc == errc
        # The C++ detail: what failed, naming the channel (the name itself when it is refused).
        assert name in str(e), str(e)


def test_a_message_too_large_for_the_buffer_is_kept_for_the_next_call(name):
    with ipc_channel.Reader.create(name) as reader, ipc_channel.Writer.join(name) as writer:
        for size in (100, 10_000):  # in one block, and split over three
            message = os.urandom(size)
            writer.send(message)
            small = bytearray(size - 1)
            with pytest.raises(ipc_channel.TooLarge) as caught:
                reader.receive_into(small, 5)
            assert caught.value.size == size
            big = bytearray(size + 10)
            assert reader.receive_into(big, 5) == size
            assert bytes(big[:size]) == message


def test_the_channel_left_by_the_with_can_be_made_again(name):
    with ipc_channel.Reader.create(name) as reader:
        assert reader.name == name
    assert reader.closed
    with pytest.raises(ValueError):
        reader.receive(0)
    with ipc_channel.Reader.create(name), ipc_channel.Writer.open(name) as writer:
        assert writer.peer_alive


@pytest.mark.parametrize("timeout", [float("nan"), "soon"])
def test_a_timeout_is_seconds_or_none(name, timeout):
    with ipc_channel.Reader.create(name) as reader:
        with pytest.raises((ValueError, TypeError)):
            reader.receive(timeout)
