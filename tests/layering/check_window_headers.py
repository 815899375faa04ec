#!/usr/bin/env python3
"""Checks that the headers windows include pull in no asio, protobuf or D-Bus header, however
deep: a window's translation unit compiles in a fraction of the time, and a window cannot
reach into the runtime, the wire messages or the desktop bus.

Usage: check_window_headers.py CXX SRC_DIR HEADER...
"""
import subprocess
import sys

FORBIDDEN = ("/asio/", "/asio.hpp", "google/protobuf/", ".pb.h", "sdbus-c++/", "systemd/sd-bus")


def dependencies(cxx, src, header):
    run = subprocess.run([cxx, "-std=c++20", "-I", src, "-M", "-x", "c++", "-"],
                         input=f'#include "{header}"\n', capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr
    return run.stdout.replace("\\\n", " ").split()[1:], ""


def main():
    cxx, src, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = 0
    for header in headers:
        deps, error = dependencies(cxx, src, header)
        if deps is None:
            print(f"{header} does not compile on its own:\n{error}")
            failed += 1
            continue
        heavy = [d for d in deps if any(f in d for f in FORBIDDEN)]
        if heavy:
            print(f"{header} pulls in {len(heavy)} runtime, wire or D-Bus headers, "
                  f"first {heavy[0]}")
            failed += 1
        else:
            print(f"{header}: {len(deps)} headers, none of asio, protobuf or D-Bus")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
