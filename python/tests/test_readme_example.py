"""The README's whole Python program, as it stands there, run as two processes."""

import re
import subprocess
import sys
from pathlib import Path

PAGE = Path(__file__).resolve().parents[2] / "README.md"


def page_program():
    text = PAGE.read_text()
    found = re.search(r"<!-- compiled as example\.py -->\n```python\n(.*?)\n```", text, re.S)
    assert found, "README.md has no block marked <!-- compiled as example.py -->"
    return found.group(1) + "\n"


def test_the_page_program_runs(name, tmp_path):
    program = tmp_path / "example.py"
    program.write_text(page_program())
    reader = subprocess.Popen([sys.executable, str(program), name], stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "ready\n"
        writer = subprocess.run([sys.executable, str(program), name, "hello", "world"], timeout=60,
                                capture_output=True, text=True)
        assert writer.returncode == 0 and writer.stdout == "" and writer.stderr == ""
        out, _ = reader.communicate(timeout=60)
        assert reader.returncode == 0
        assert out == "got: hello\ngot: world\nimage: uint16 (480, 640) 307200\n"
    finally:
        reader.kill()
        reader.wait()
