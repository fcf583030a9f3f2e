"""corvell's labgrid drivers (packaging/labgrid/corvelldriver.py) against boards played by
corvell-sim, through Debian's labgrid and its pytest plugin. script/test-labgrid writes the
environment file (--lg-env) and starts the serial boards; the targets are:
  serial, usb, hid   good boards over each link; the started image answers its first key
                     with a 256 KiB burst and echoes every key after it
  silent             a serial board that never answers
  lost               a serial board whose started image goes away after its first key
  handover           a serial board loaded by CorvellLoaderDriver, whose console is then
                     labgrid's own SerialDriver
"""

import re
import time

import pytest

from labgrid.driver.exception import ExecutionError

BURST = 256 * 1024
BANNER = "corvell sample stress test"
BANNER_END = "every key comes back"


def burst_text():
    """What corvell-sim's console flood sends: 63 printable characters and a line feed, over
    and over."""
    return bytes(10 if i % 64 == 63 else 33 + i % 90 for i in range(BURST))


@pytest.mark.parametrize("link", ["serial", "usb", "hid"])
def test_a_link_brings_up_the_board_and_is_its_console(env, link):
    target = env.get_target(link)
    console = target.get_driver("CorvellDriver")
    console.expect(BANNER, timeout=60)
    # Up to the end of its line: the reads below see only what the key brings.
    console.expect(BANNER_END + "\n", timeout=30)

    # The burst comes in reads of whatever is there, not a byte a read: over USB corvell
    # passes it on a report or packet at a time (64 bytes and more), over serial in larger
    # pieces.
    console.write(b"x")
    got, reads = b"", 0
    deadline = time.monotonic() + 60
    while len(got) < BURST and time.monotonic() < deadline:
        data = console.read(size=1, timeout=1.0)
        reads += 1 if data else 0
        got += data
    assert got[:BURST] == burst_text(), f"{len(got)} of {BURST} bytes came"
    assert reads <= BURST // 32, f"{reads} reads for {BURST} bytes"

    console.sendline("hello board")
    console.expect("hello board", timeout=30)

    target.deactivate(console)
    assert console.status == 0, "ESC did not end corvell with 0"


def test_a_silent_board_fails_the_load_with_corvells_reason(env):
    target = env.get_target("silent")
    with pytest.raises(ExecutionError) as failure:
        target.get_driver("CorvellDriver")
    message = failure.value.msg
    assert "exit status 255" in message, message
    assert "rom_check_tav() failed.Please make sure board connected" in message, message
    assert any(line.startswith("rom_check_tav() failed") for line in failure.value.stdout)


def test_a_lost_link_ends_the_console_with_corvells_line(env):
    target = env.get_target("lost")
    console = target.get_driver("CorvellDriver")
    console.expect(BANNER_END, timeout=60)
    console.write(b"k")
    console.expect("k", timeout=30)
    # The image has gone: corvell ends with 3 (the driver gives it a time limit), and the
    # console's next wait says so instead of timing out.
    with pytest.raises(ExecutionError) as failure:
        console.expect("never comes", timeout=60)
    message = failure.value.msg
    assert "exit status 3" in message, message
    assert "Lost the link: serial port" in message, message


def test_load_only_hands_the_serial_port_to_labgrids_serial_driver(env):
    target = env.get_target("handover")
    loader = target.get_driver("CorvellLoaderDriver")
    loader.load()
    assert loader.lines[-1].startswith("The image has started: -load-only"), loader.lines
    serial = target.get_driver("SerialDriver")
    # The image's first key brings the burst; the keys after it come back.
    serial.write(b"x")
    serial.expect(re.escape(burst_text()[-64:].decode()), timeout=60)
    serial.sendline("over to labgrid")
    serial.expect("over to labgrid", timeout=30)
