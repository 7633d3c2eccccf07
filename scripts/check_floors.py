#!/usr/bin/python3
"""Refuses an include of a higher floor in the service's sources.

The floors are the `vantrel_floor(<dir> ... FLOORS <lower dirs...> ...)` lines of
vantrel/CMakeLists.txt: the directory vantrel/src/<dir>/ may include its own
headers and those of the floors below it (what it names, and what they name in
turn), never another floor's. main.cpp belongs to the host floor. gRPC's own
headers are the gRPC floor's alone, so that the contract and the services never
see them; and the gRPC floor sees the services' interfaces and their set only,
never an implementation.

    /usr/bin/python3 scripts/check_floors.py [PROJECT_DIR]
    /usr/bin/python3 scripts/check_floors.py --self-test

Prints one line per refused include and exits 1 when there is any. The self-test
runs the check on a small made-up tree with upward includes and fails unless
each is refused.
"""

import os
import re
import sys
import tempfile

DECLARATION = re.compile(r"^\s*vantrel_floor\((\w+)([^)]*)\)", re.MULTILINE)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
# External headers that only one floor may include.
OWNED_HEADERS = {"grpcpp/": "grpc", "grpc/": "grpc", "CLI/": "host", "curl/": "services"}
# (floor, lower floor) -> the only headers of the lower floor it may include.
NARROW_VIEWS = {("grpc", "services"): re.compile(r"services/(\w+_service|service_set)\.hpp")}


def read_floors(cmake_file):
    """Floor directory -> the floor directories it names below it."""
    with open(cmake_file, encoding="utf-8") as f:
        text = f.read()
    floors = {}
    for name, rest in DECLARATION.findall(text):
        words = rest.split()
        below = []
        if "FLOORS" in words:
            for word in words[words.index("FLOORS") + 1:]:
                if word.isupper():
                    break
                below.append(word)
        floors[name] = below
    return floors


def allowed_below(floors, name):
    """Every floor that `name` stands on, directly or through another."""
    seen = set()
    todo = list(floors[name])
    while todo:
        floor = todo.pop()
        if floor not in seen:
            seen.add(floor)
            todo.extend(floors.get(floor, []))
    return seen


def check(project):
    src = os.path.join(project, "vantrel", "src")
    floors = read_floors(os.path.join(project, "vantrel", "CMakeLists.txt"))
    if not floors:
        return ["no vantrel_floor declarations found"]
    problems = []
    for floor in floors:
        unknown = [f for f in floors[floor] if f not in floors]
        if unknown:
            problems.append(f"floor {floor} names unknown floors: {' '.join(unknown)}")
    files = []
    for floor in floors:
        directory = os.path.join(src, floor)
        if os.path.isdir(directory):
            for entry in sorted(os.listdir(directory)):
                if entry.endswith((".hpp", ".cpp", ".h")):
                    files.append((floor, os.path.join(directory, entry)))
    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if os.path.isfile(path):
            if entry != "main.cpp":
                problems.append(f"{os.path.relpath(path, project)}: belongs to no floor (put it in a floor directory)")
            else:
                files.append(("host", path))
    for floor, path in files:
        may = allowed_below(floors, floor) | {floor}
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for kind, header in INCLUDE.findall(text):
            top = header.split("/")[0]
            if kind == '"' and "/" in header and top in floors and top not in may:
                problems.append(f"{os.path.relpath(path, project)}: includes {header} of the {top} floor, "
                                f"which is not below the {floor} floor")
            view = NARROW_VIEWS.get((floor, top))
            if kind == '"' and view and not view.fullmatch(header):
                problems.append(f"{os.path.relpath(path, project)}: includes {header}, which the {floor} floor "
                                f"does not see of the {top} floor")
            if kind == "<":
                for prefix, owner in OWNED_HEADERS.items():
                    if header.startswith(prefix) and floor != owner:
                        problems.append(f"{os.path.relpath(path, project)}: includes <{header}>, which only "
                                        f"the {owner} floor may include")
            if header.endswith(".grpc.pb.h"):
                problems.append(f"{os.path.relpath(path, project)}: includes the client stubs {header}")
    return problems


def self_test():
    tree = {
        "vantrel/CMakeLists.txt": "vantrel_floor(runtime LIBS x)\n"
                                  "vantrel_floor(routing FLOORS runtime LIBS y)\n"
                                  "vantrel_floor(services FLOORS routing LIBS z)\n"
                                  "vantrel_floor(grpc FLOORS services)\n",
        "vantrel/src/runtime/a.hpp": "#include <vector>\n",
        "vantrel/src/routing/b.hpp": '#include "runtime/a.hpp"\n#include "services/c.hpp"\n',
        "vantrel/src/services/c.hpp": '#include "runtime/a.hpp"\n#include "grpc/d.hpp"\n#include <grpcpp/grpcpp.h>\n',
        "vantrel/src/grpc/d.hpp": '#include "services/c_service.hpp"\n#include "services/c.hpp"\n'
                                  '#include <grpcpp/grpcpp.h>\n',
        "vantrel/src/loose.cpp": "",
    }
    expected = [
        "vantrel/src/routing/b.hpp: includes services/c.hpp",
        "vantrel/src/services/c.hpp: includes grpc/d.hpp",
        "vantrel/src/services/c.hpp: includes <grpcpp/grpcpp.h>",
        "vantrel/src/grpc/d.hpp: includes services/c.hpp, which the grpc floor does not see",
        "vantrel/src/loose.cpp: belongs to no floor",
    ]
    with tempfile.TemporaryDirectory() as project:
        for name, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(project, name)), exist_ok=True)
            with open(os.path.join(project, name), "w", encoding="utf-8") as f:
                f.write(text)
        problems = check(project)
    missing = [e for e in expected if not any(p.startswith(e) for p in problems)]
    if missing or len(problems) != len(expected):
        print("self-test failed; refused:", *problems, "expected:", *expected, sep="\n  ")
        return 1
    print(f"floor check self-test: all {len(expected)} planted faults refused")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    project = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(project)
    for line in problems:
        print(line)
    if problems:
        print(f"floor check: {len(problems)} refused")
        return 1
    print("floor check: every include stays on its floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
