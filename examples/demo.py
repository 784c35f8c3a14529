#!/usr/bin/env python3
"""Shows what quenrith makes of a model file: `python3 examples/demo.py [MODEL]`."""

import json
import sys
from pathlib import Path

import quenrith

model = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parent.parent / "samples" / "tiny-llama.gguf")
print(f"analyze_model({model!r}):")
print(json.dumps(quenrith.analyze_model(model), indent=2))
