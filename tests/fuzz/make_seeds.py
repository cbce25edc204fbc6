#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into corpus/<target>/: small valid files of each kind, in the
layouts the tests use, plus a few near misses. Run from anywhere; needs the onnx package (.venv)."""
import json
import struct
from pathlib import Path

corpus = Path(__file__).resolve().parent / "corpus"


def put(target, name, data):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


# model.bin: version, model type, revision, variables (name, rank, shape, type, byte count, bytes), aliases.
def model_bin(version, variables, aliases):
    def string(s):
        b = s.encode() + b"\0"
        return struct.pack("<H", len(b)) + b

    out = struct.pack("<I", version) + string("WhisperSpec") + struct.pack("<II", 3, len(variables))
    for name, shape, dtype, data in variables:
        out += string(name) + bytes([len(shape)]) + b"".join(struct.pack("<I", d) for d in shape)
        out += bytes([dtype]) + struct.pack("<I", len(data)) + data
    out += struct.pack("<I", len(aliases))
    for alias, target in aliases:
        out += string(alias) + string(target)
    return out


f32 = struct.pack("<4f", 1.0, -2.0, 0.5, 3.25)
put("model_file", "three_types.bin", model_bin(6, [
    ("encoder/conv1/weight", [2, 2], 0, f32),
    ("encoder/conv1/weight_scale", [], 0, struct.pack("<f", 0.125)),
    ("decoder/embeddings/weight", [3], 1, bytes([1, 255, 7])),
    ("decoder/layer_norm/gamma", [2], 4, struct.pack("<2H", 0x3C00, 0xC000)),
    ("decoder/layer_norm/beta", [2], 5, struct.pack("<2H", 0x3F80, 0x0001)),
], [("decoder/projection/weight", "decoder/embeddings/weight")]))
put("model_file", "version4_ints.bin", model_bin(4, [
    ("a", [1, 1, 2], 3, struct.pack("<2i", -1, 5)),
    ("b", [2], 2, struct.pack("<2h", 7, -7)),
    ("empty", [0, 4], 0, b""),
], []))
put("model_file", "no_variables.bin", model_bin(5, [], []))

# ONNX: a small graph with the node, attribute and tensor kinds the voice filter uses.
try:
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w = numpy_helper.from_array(np.arange(8, dtype=np.float32).reshape(2, 1, 4), "conv.weight")
    b = helper.make_tensor("conv.bias", TensorProto.FLOAT, [2], [0.5, -0.5])
    shape = numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "shape")
    axes = helper.make_tensor("axes", TensorProto.INT32, [1], [0])
    scale = numpy_helper.from_array(np.array([2.0], dtype=np.float64), "scale")
    branch = helper.make_graph([helper.make_node("Identity", ["x"], ["y_then"])], "then", [],
                               [helper.make_tensor_value_info("y_then", TensorProto.FLOAT, None)])
    other = helper.make_graph([helper.make_node("Neg", ["x"], ["y_else"])], "else", [],
                              [helper.make_tensor_value_info("y_else", TensorProto.FLOAT, None)])
    nodes = [
        helper.make_node("Conv", ["x", "conv.weight", "conv.bias"], ["c"], name="conv", dilations=[1],
                         group=1, kernel_shape=[4], pads=[1, 2], strides=[1]),
        helper.make_node("LeakyRelu", ["c"], ["r"], alpha=0.1),
        helper.make_node("Reshape", ["r", "shape"], ["flat"]),
        helper.make_node("Constant", [], ["k"], value=helper.make_tensor("k", TensorProto.FLOAT, [1], [3.0])),
        helper.make_node("Pad", ["flat", "", ""], ["p"], mode="reflect"),
        helper.make_node("If", ["cond"], ["y"], then_branch=branch, else_branch=other),
    ]
    graph = helper.make_graph(nodes, "tiny", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 8]),
                                              helper.make_tensor_value_info("cond", TensorProto.BOOL, [])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              initializer=[w, b, shape, axes, scale])
    model = helper.make_model(graph, producer_name="seed", opset_imports=[helper.make_opsetid("", 16)])
    put("onnx", "tiny.onnx", model.SerializeToString())
except ImportError:
    pass


# WAV: the recognition layout, other layouts, the extensible and RF64 headers, chunks in between.
def chunk(name, body):
    return name + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def fmt(channels, rate, bits, tag=1):
    block = channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    if tag == 0xFFFE:
        body += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", 1) + bytes(
            [0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return chunk(b"fmt ", body)


def riff(body, kind=b"RIFF"):
    return kind + struct.pack("<I", 4 + len(body)) + b"WAVE" + body


samples = struct.pack("<8h", 0, 1, -1, 32767, -32768, 1000, -1000, 5)
put("wav_header", "whisper.wav", riff(fmt(1, 16000, 16) + chunk(b"data", samples)))
put("wav_header", "stereo_44k.wav", riff(fmt(2, 44100, 16) + chunk(b"LIST", b"INFOodd") + chunk(b"data", samples)))
put("wav_header", "extensible.wav", riff(fmt(1, 16000, 16, 0xFFFE) + chunk(b"data", samples)))
ds64 = chunk(b"ds64", struct.pack("<QQQI", 0, len(samples), 8, 0))
put("wav_header", "rf64.wav", riff(ds64 + fmt(1, 16000, 16) + b"data" + struct.pack("<I", 0xFFFFFFFF) + samples,
                                   b"RF64"))
put("wav_header", "claims_more.wav", riff(fmt(1, 16000, 16) + b"data" + struct.pack("<I", 4000) + samples[:6]))

# Transcripts, as the recogniser writes them.
put("transcript", "chapters.json", json.dumps({"duration": 3725.125, "segments": [
    {"start": 0.0, "end": 4.52, "text": "それでは第三章、「春」。", "words": [
        {"start": 0.0, "end": 0.5, "text": "それでは"}, {"start": 0.5, "end": 0.8, "text": "第"},
        {"start": 0.8, "end": 1.1, "text": "三"}, {"start": 1.1, "end": 1.3, "text": "章", "recovered": True}]},
    {"start": 4.52, "end": 9.0, "text": "語の途中 \"引用\" \\ も 第4章"},
    {"start": 40.0, "end": 41.0, "text": "第 十二 章", "words": None},
    {"start": 9.0, "end": 9.0, "text": "", "words": []}]}, ensure_ascii=False, indent=1))
put("transcript", "empty.json", '{"duration": 0, "segments": []}')

for i, numeral in enumerate(["十二", "三百二十一", "千九百八十四", "一億二千万", "億万", "二〇", "007",
                             "9223372036854775807", "九千九百九十九億九千九百九十九万九千九百九十九", "十a"]):
    put("kanji_to_int", f"numeral{i}.txt", numeral)

for i, (template, text) in enumerate([("第N章", "それでは第三章、第 12 章"), ("第N回", "第3回と第 十 回"),
                                      (".*N[a]", ".*5[a]"), ("\\QN\\E", "\\Q3\\E"), ("第NN章", "第3N章"),
                                      ("次の章", "次の章、そして次の章"), ("Chapter N", "Chapter 3"),
                                      ("第Ｎ章", "第Ｎ章"), ("𠮷N", "𠮷3"), ("N", "3")]):
    put("chapter_pattern", f"template{i}.txt", template + "\n" + text)
