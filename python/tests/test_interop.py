"""Python and C++ on one channel, each way: the examples' logger pair, whose records follow
from their number (examples/log_record.h)."""

import subprocess

import ipc_channel
from conftest import program

COUNT = 20000


def log_record(n):
    size = 1 + (n * 2654435761) % 3000
    text = f"record {n}: "
    while len(text) < size:
        text += chr(ord("a") + (n + len(text)) % 26)
    return text[:size].encode()


def test_python_writer_cpp_reader(name):
    reader = subprocess.Popen([program("log_reader"), name, str(COUNT)], stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == name + "\n"  # created and ready
        with ipc_channel.Writer.join(name) as writer:
            for n in range(1, COUNT + 1):
                writer.send(log_record(n), 30)
        out, _ = reader.communicate(timeout=60)
        assert reader.returncode == 0
        assert out.startswith(f"received {COUNT} records")
    finally:
        reader.kill()
        reader.wait()


def test_cpp_writer_python_reader(name):
    with ipc_channel.Reader.create(name) as reader:
        writer = subprocess.Popen([program("log_writer"), name, str(COUNT)], stdout=subprocess.PIPE, text=True)
        try:
            for n in range(1, COUNT + 1):
                assert reader.receive(30) == log_record(n), f"record {n}"
            out, _ = writer.communicate(timeout=60)
            assert writer.returncode == 0 and out == f"sent {COUNT} records to {name}\n"
        finally:
            writer.kill()
            writer.wait()
