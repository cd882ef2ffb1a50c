"""Shared fixtures: the `vesk` driver program of the same build, whose answers the module's must
equal, and a small encoder graph."""

import json
import os
import pathlib
import subprocess

import pytest

import vesk


class Driver:
    """Runs `vesk call` and `vesk summary` on JSON documents."""

    def __init__(self, path):
        self.path = path

    def run(self, *arguments, document=None):
        completed = subprocess.run(
            [str(self.path), *arguments],
            input=None if document is None else json.dumps(document),
            capture_output=True,
            text=True,
        )
        return completed

    def call(self, name, /, **args):
        """The driver's answer to one request, parsed: {"result": R} or {"error": E}."""
        completed = self.run("call", document={"call": name, "args": args})
        return json.loads(completed.stdout)

    def summary(self, document):
        completed = self.run("summary", document=document)
        assert completed.returncode == 0, completed.stderr
        return completed.stdout


@pytest.fixture(scope="session")
def driver():
    # The package sits in <build>/python/vesk and the driver in <build>/bin.
    default = pathlib.Path(vesk.__file__).resolve().parents[2] / "bin" / "vesk"
    path = pathlib.Path(os.environ.get("VESK_DRIVER", default))
    if not path.exists():
        pytest.fail(f"no vesk driver at {path}; build it or set VESK_DRIVER")
    return Driver(path)


@pytest.fixture(scope="session")
def small_encoder():
    """The encoder graph of the driver's README example."""
    return vesk.encoder_graph(sequence=32, hidden=64, heads=4, feed_forward=256)


def same_json(left, right):
    """Equal values with keys in the same order: equal JSON texts."""
    return json.dumps(left) == json.dumps(right)
