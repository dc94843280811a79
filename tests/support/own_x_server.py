#!/usr/bin/python3
"""Runs a command on an X server of its own, and ends that server after it.

  own_x_server.py [--screen WxHxD] COMMAND [ARGUMENT...]

Xvfb picks its display itself (-displayfd): it takes the first number whose
listening socket it can bind, which the kernel grants to one server only. A
display number guessed from the lock files in /tmp, as xvfb-run -a does, can
be guessed by another run at the same moment (another test, another build
tree's tests), whose server may then take over or remove the sockets of this
one. The access cookie is the test's own, in a file only it reads, and
matches whatever number the server chose. The server does not reset when
its last client leaves: a reset refuses the clients that connect meanwhile,
so a program started just after another one ended (or after a test's
xdotool call) would find no display. The command's exit status is this
script's.
"""

import os
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

FAMILY_WILD = 0xFFFF
# How long the server gets to come up on a loaded machine.
START_LIMIT = 60


def counted(data):
    return struct.pack(">H", len(data)) + data


def main(argv):
    screen = "1280x1024x24"
    if len(argv) >= 2 and argv[0] == "--screen":
        screen = argv[1]
        argv = argv[2:]
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = tempfile.mkdtemp(prefix="korvel-x-")
    try:
        authority = os.path.join(root, "Xauthority")
        # One entry for any address and any display number.
        with open(authority, "wb") as f:
            f.write(struct.pack(">H", FAMILY_WILD) + counted(b"") + counted(b"")
                    + counted(b"MIT-MAGIC-COOKIE-1") + counted(secrets.token_bytes(16)))
        read_end, write_end = os.pipe()
        with open(os.path.join(root, "Xvfb.log"), "wb") as log:
            server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-auth", authority, "-nolisten", "tcp",
                 "-noreset", "-screen", "0", screen],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        os.close(write_end)
        try:
            number = b""
            signal.alarm(START_LIMIT)
            try:
                while not number.endswith(b"\n"):
                    chunk = os.read(read_end, 16)
                    if not chunk:
                        break
                    number += chunk
            except TimeoutError:
                pass
            finally:
                signal.alarm(0)
                os.close(read_end)
            if not number.strip().isdigit():
                with open(os.path.join(root, "Xvfb.log"), errors="replace") as f:
                    print(f"own_x_server: Xvfb did not start:\n{f.read()}", file=sys.stderr)
                return 1
            env = dict(os.environ, DISPLAY=f":{int(number)}", XAUTHORITY=authority)
            env.pop("WAYLAND_DISPLAY", None)
            command = subprocess.Popen(argv, env=env)
            while True:
                try:
                    return command.wait()
                except KeyboardInterrupt:
                    command.send_signal(signal.SIGINT)
        finally:
            if server.poll() is None:
                server.terminate()
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    # CTest's time-out ends the test with SIGTERM: the server goes too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    def too_slow(*_):
        raise TimeoutError

    signal.signal(signal.SIGALRM, too_slow)
    sys.exit(main(sys.argv[1:]))
