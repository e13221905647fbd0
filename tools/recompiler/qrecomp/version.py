"""The translator's version: a digest of its own sources (this package and
the scripts beside it), so that any change to what it generates or how it
builds a module gives new module names and a new pair identity."""

import hashlib
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_TOOL = os.path.dirname(_HERE)
_cached = None


def translator_version():
    global _cached
    if _cached is None:
        h = hashlib.sha256()
        files = []
        for d, prefix in ((_TOOL, ""), (_HERE, "qrecomp/")):
            for name in os.listdir(d):
                if name.endswith(".py"):
                    files.append((prefix + name, os.path.join(d, name)))
        for rel, path in sorted(files):
            with open(path, "rb") as f:
                data = f.read()
            h.update(rel.encode() + b"\0" + str(len(data)).encode() + b"\0" + data)
        _cached = "qrecomp-" + h.hexdigest()[:16]
    return _cached
