#!/usr/bin/env python3
"""Checks the modules' layering: every module includes headers only of itself and of the
modules its CMake declaration names, and each of those sits below it (is added before it).

Usage: check_layering.py LAYERS_FILE SRC_DIR
LAYERS_FILE has one line per module in the order CMake adds them: "name: dep dep ...".
"""
import pathlib
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"', re.M)


def read_layers(text):
    layers = []
    for line in text.splitlines():
        if not line.strip():
            continue
        name, _, deps = line.partition(":")
        layers.append((name.strip(), deps.split()))
    return layers


def problems(layers, src):
    found = []
    position = {name: i for i, (name, _) in enumerate(layers)}
    for i, (name, deps) in enumerate(layers):
        for dep in deps:
            if dep not in position:
                found.append(f"{name} declares {dep}, which is no module")
            elif position[dep] >= i:
                found.append(f"{name} declares {dep}, which sits above it")
        allowed = {name, *deps}
        folder = src / name
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            for used in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if used in position and used not in allowed:
                    rel = path.relative_to(src)
                    found.append(f"{rel} includes a header of {used}, "
                                 f"which is not among the modules {name} declares")
    return found


def self_test():
    """The checker finds what it is there to find."""
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp)
        for module, text in {"low": '#include "low/a.h"\n',
                             "mid": '#include "low/a.h"\n',
                             "top": '#include "low/a.h"\n#include "mid/b.h"\n'}.items():
            (src / module).mkdir()
            (src / module / "x.cpp").write_text(text)
        good = read_layers("low:\nmid: low\ntop: low mid\n")
        assert problems(good, src) == [], problems(good, src)
        undeclared = problems(read_layers("low:\nmid: low\ntop: mid\n"), src)
        assert len(undeclared) == 1 and "top/x.cpp includes a header of low" in undeclared[0]
        upward = problems(read_layers("low: mid\nmid: low\ntop: low mid\n"), src)
        assert any("low declares mid, which sits above it" in p for p in upward), upward


def main():
    self_test()
    layers = read_layers(pathlib.Path(sys.argv[1]).read_text())
    found = problems(layers, pathlib.Path(sys.argv[2]))
    for p in found:
        print(p)
    print(f"{len(layers)} modules checked, {len(found)} problems")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
