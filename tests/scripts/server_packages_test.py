#!/usr/bin/env python3
"""Checks the server set of scripts/deps.sh against what the build of the two programs uses.

Run after the build:  server_packages_test.py REPO BUILD

- Every file the build of `ostrel-server` and `ostrel` reads from the system (headers, libraries,
  the programs its commands run, and what the MLS module's wasm32 sub-build reads) belongs to a
  package of the server set or to one that set depends on, so `scripts/serve.sh` on a fresh
  machine builds without the test set.
- Every package of the server set is used by that build (it, or a package it depends on, owns
  such a file), or is one of the few the build or the server needs outside what ninja records
  (RUN_OR_CONFIGURE below): so no package that only the tests need hides in the server set.
- The two sets are apart.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

# Needed by the server set, yet not seen in ninja's records: what the configure step runs, what
# scripts/build.sh and debian-src.sh run, and what the server runs (its private PostgreSQL).
RUN_OR_CONFIGURE = {
    "cmake": "configures the build",
    "ninja-build": "runs the build",
    "pkg-config": "finds the libraries at configure",
    "ccache": "caches compiles (scripts/build.sh)",
    "git": "the checkout's own tool",
    "ca-certificates": "HTTPS for apt and the source downloads",
    "dpkg-dev": "apt-get source for the MLS module's libsodium and BearSSL trees",
    "patch": "applies Debian's patches to those trees",
    "postgresql-15": "the server's private cluster (initdb, postgres)",
    "postgresql-client-15": "the server's private cluster's client tools",
    "lld": "clang links the MLS module with its wasm-ld, which no command names",
    "libclang-rt-14-dev-wasm32": "the builtins clang links into the MLS module unnamed",
}


def run(*args, cwd=None):
    return subprocess.run(args, cwd=cwd, check=True, capture_output=True, text=True).stdout


def package_sets(repo):
    deps = os.path.join(repo, "scripts", "deps.sh")
    def listed(name):
        return {p.split(":")[0] for p in run("sh", deps, "--list", name).split()}
    return listed("server"), listed("test")


def file_owners():
    """Maps every file dpkg installed (both the /usr and the merged / form) to its package."""
    owners = {}
    for lst in glob.glob("/var/lib/dpkg/info/*.list"):
        pkg = os.path.basename(lst)[: -len(".list")].split(":")[0]
        with open(lst, encoding="utf-8", errors="replace") as f:
            for line in f:
                path = line.rstrip("\n")
                owners.setdefault(path, pkg)
    return owners


def owner_of(path, owners):
    candidates = [path, os.path.realpath(path)]
    for c in list(candidates):
        if c.startswith("/usr/"):
            candidates.append(c[len("/usr"):])
        else:
            candidates.append("/usr" + c)
    for c in candidates:
        if c in owners:
            return owners[c]
    return None


def installed_dependencies():
    """Package -> the installed packages it depends on (alternatives and virtual names resolved
    to what is installed)."""
    out = run("dpkg-query", "-W", "-f=${Package}\t${db:Status-Status}\t${Depends}, ${Pre-Depends}\t${Provides}\n")
    installed, provides, raw = set(), {}, {}
    for line in out.splitlines():
        pkg, status, depends, prov = (line.split("\t") + ["", "", ""])[:4]
        if status != "installed":
            continue
        installed.add(pkg)
        raw[pkg] = depends
        for v in prov.split(","):
            v = re.sub(r"\(.*?\)", "", v).strip()
            if v:
                provides.setdefault(v, set()).add(pkg)
    graph = {}
    for pkg, depends in raw.items():
        out_edges = set()
        for clause in depends.split(","):
            for alt in clause.split("|"):
                name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alt).strip().split(":")[0]
                if not name:
                    continue
                hits = ({name} & installed) | provides.get(name, set())
                out_edges |= hits
        graph[pkg] = out_edges
    return graph


def closure(roots, graph):
    seen, todo = set(), list(roots)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        todo.extend(graph.get(p, ()))
    return seen


def used_files(build):
    """The system files the build of the two programs read, from ninja's own records."""
    inputs = set(run("ninja", "-C", build, "-t", "inputs", "ostrel-server", "ostrel").split())
    files = {i for i in inputs if i.startswith("/")}
    def deps_of(build_dir, wanted):
        current = None
        for line in run("ninja", "-C", build_dir, "-t", "deps").splitlines():
            if line and not line.startswith(" "):
                target = line.split(":")[0]
                current = target if (wanted is None or target in wanted) else None
            elif current and line.strip().startswith("/"):
                files.add(line.strip())
    deps_of(build, inputs)
    commands = run("ninja", "-C", build, "-t", "commands", "ostrel-server", "ostrel").splitlines()
    sub = os.path.join(build, "mls-wasm32")
    if os.path.exists(os.path.join(sub, "build.ninja")):
        deps_of(sub, None)
        commands += run("ninja", "-C", sub, "-t", "commands").splitlines()
    # The programs the build's commands run, and the libraries its links name.
    for command in commands:
        words = command.split()
        for w in words[:2]:
            found = shutil.which(w) if not w.startswith("/") else w
            if found and found.startswith("/usr"):
                files.add(found)
        for w in words:
            if w.startswith("-l") and len(w) > 2:
                for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib"):
                    for ext in (".so", ".a"):
                        p = os.path.join(d, "lib" + w[2:] + ext)
                        if os.path.exists(p):
                            files.add(p)
            elif w.startswith("/usr/") and os.path.exists(w):
                files.add(w)
    return {f for f in files if f.startswith("/usr/") or f.startswith("/lib")}


def main():
    repo, build = sys.argv[1], sys.argv[2]
    server, test = package_sets(repo)
    failures = []
    both = server & test
    if both:
        failures.append("in both sets: " + ", ".join(sorted(both)))

    owners = file_owners()
    graph = installed_dependencies()
    server_closure = closure(server, graph)

    used = {}
    for f in sorted(used_files(build)):
        pkg = owner_of(f, owners)
        if pkg:
            used.setdefault(pkg, f)
    if len(used) < 5:
        failures.append("found too little of the build's use of the system to judge: %s" % sorted(used))

    for pkg, example in sorted(used.items()):
        if pkg not in server_closure:
            failures.append("the server's build reads %s of %s, which the server set does not bring" % (example, pkg))

    for pkg in sorted(server):
        if pkg in RUN_OR_CONFIGURE:
            continue
        if not (closure({pkg}, graph) & set(used)):
            failures.append("%s is in the server set, yet the server's build uses nothing of it" % pkg)

    for pkg in sorted(test & set(used)):
        if pkg not in server_closure:
            failures.append("%s is in the test set, yet the server's build uses it" % pkg)

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("server set: %d packages; the build used %d packages, all brought by it" % (len(server), len(used)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
