"""Makes a Whisper model folder with small's dimensions (12 encoder and 12 decoder layers, width 768,
12 heads, feed-forward 3072) and random weights, in the CTranslate2 layout both our engine and the
reference load: for measuring speed at that size where no small model is at hand. The text it
writes means nothing.

The variables and which of them exist (biases, norms, convolutions) are taken from the base model's
model.bin, their sizes widened to small's; the spec is filled with seeded random numbers, validated,
quantised to int8 and saved by CTranslate2's own writer. config.json and the vocabulary are the
base model's (the two share the vocabulary).

    python make_small_shape_model.py BASE_MODEL_DIR OUT_DIR [--seed N]
"""

import argparse
import json
import re
import shutil
import struct
from pathlib import Path

import numpy as np
from ctranslate2.specs import whisper_spec

LAYERS = 12
HEADS = 12
WIDTH = 768
FEED_FORWARD = 3072
BASE_WIDTH = 512
BASE_FEED_FORWARD = 2048


def read_shapes(model_bin: Path) -> dict:
    """Name -> shape of every variable of a CTranslate2 model.bin (scales and scalars left out)."""
    data = model_bin.read_bytes()
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from("<" + fmt, data, at)
        at += struct.calcsize("<" + fmt)
        return values

    def string():
        nonlocal at
        (length,) = take("H")
        text = data[at : at + length - 1].decode("utf-8")
        at += length
        return text

    take("I")  # binary version
    string()  # spec name
    take("I")  # spec revision
    (count,) = take("I")
    shapes = {}
    for _ in range(count):
        name = string()
        (rank,) = take("B")
        shape = take("I" * rank) if rank else ()
        take("B")  # dtype
        (size,) = take("I")
        at += size
        if rank and not name.endswith("_scale"):
            shapes[name] = shape
    return shapes


def widened(dim: int) -> int:
    return {BASE_WIDTH: WIDTH, BASE_FEED_FORWARD: FEED_FORWARD, 3 * BASE_WIDTH: 3 * WIDTH, 2 * BASE_WIDTH: 2 * WIDTH}.get(
        dim, dim
    )


def small_shapes(base: dict) -> dict:
    """Base's variables at small's size, its layers repeated up to 12 per stack."""
    base_layers = 1 + max(int(m.group(1)) for m in (re.search(r"layer_(\d+)/", n) for n in base) if m)
    out = {}
    for name, shape in base.items():
        small = tuple(widened(d) for d in shape)
        match = re.search(r"layer_(\d+)/", name)
        if not match:
            out[name] = small
            continue
        if int(match.group(1)) != 0:
            continue
        for layer in range(LAYERS):
            out[name.replace("layer_0/", f"layer_{layer}/")] = small
    assert base_layers < LAYERS
    return out


def assign(spec, name: str, value):
    obj = spec
    parts = name.split("/")
    for part in parts[:-1]:
        # A list of layers is written as its name and the index: layer_3, linear_0.
        match = re.fullmatch(r"(\w+?)_(\d+)", part)
        if match and isinstance(getattr(obj, match.group(1), None), list):
            obj = getattr(obj, match.group(1))[int(match.group(2))]
        else:
            obj = getattr(obj, part)
    setattr(obj, parts[-1], value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    base = Path(args.base)
    rng = np.random.default_rng(args.seed)

    spec = whisper_spec.WhisperSpec(LAYERS, HEADS, LAYERS, HEADS)
    shapes = small_shapes(read_shapes(base / "model.bin"))
    for name, shape in sorted(shapes.items()):
        if name == "decoder/projection/weight":
            continue  # the embeddings', as in every Whisper model
        leaf = name.rsplit("/", 1)[-1]
        # Norms and biases near 1 and 0 but not equal: the writer would store equal variables
        # once, under aliases, which a trained model never has so many of.
        if leaf == "gamma":
            value = 1 + rng.standard_normal(shape, dtype=np.float32) * 0.01
        elif leaf in ("beta", "bias"):
            value = rng.standard_normal(shape, dtype=np.float32) * 0.01
        elif name.endswith("position_encodings/encodings"):
            value = rng.standard_normal(shape, dtype=np.float32) * 0.1
        else:
            fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
            value = rng.standard_normal(shape, dtype=np.float32) / np.sqrt(fan_in)
        assign(spec, name, value)
    spec.decoder.projection.weight = spec.decoder.embeddings.weight

    spec.register_vocabulary(json.loads((base / "vocabulary.json").read_text(encoding="utf-8")))
    spec.validate()
    spec.optimize(quantization="int8")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    spec.save(str(out))
    for file in ("config.json", "tokenizer.json"):  # the vocabulary was written by save()
        if (base / file).exists():
            shutil.copyfile(base / file, out / file)
    print(out)


if __name__ == "__main__":
    main()
