#!/usr/bin/python3
"""Writes small ONNX networks with the input names and shapes of the engine's network stages.

Each network does something a test can check instead of the real model's work:
  se       mask [1, F, B] filled with GAIN (an identity mask for GAIN 1)
  sr-mel   passes the log-mel through (or drops a dimension with --flat)
  sr-gen   returns a tone, or its own input flattened (--echo), LENGTH samples long
  vae-enc  latent [1, C, F]: the first C*F decimated samples
  vae-dec  the latent flattened, then the "known" signal k[i] = (i % 7919) / 8192 up to LENGTH
Usage: make_networks.py OUT_DIR KIND[,KIND...] [options]; the file names are the real models' names.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def save(nodes, inp, out, path, inputs_shape, out_rank):
    graph = helper.make_graph(
        nodes, "test_net",
        [helper.make_tensor_value_info(inp, TensorProto.FLOAT, inputs_shape)],
        [helper.make_tensor_value_info(out, TensorProto.FLOAT, ["d%d" % i for i in range(out_rank)])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def zero_of(inp, nodes, tag):
    """A scalar 0 that depends on the input, so every output depends on it."""
    nodes += [
        helper.make_node("ReduceSum", [inp], [tag + "_sum"], keepdims=0),
        const(tag + "_zero", np.float32(0.0)),
        helper.make_node("Mul", [tag + "_sum", tag + "_zero"], [tag + "_z"]),
    ]
    return tag + "_z"


def studio(args):
    nodes = []
    z = zero_of("fbanks", nodes, "in")
    nodes += [
        const("g", np.full((1, args.frames, args.bins), args.gain, dtype=np.float32)),
        helper.make_node("Add", ["g", z], ["mask"]),
    ]
    save(nodes, "fbanks", "mask", os.path.join(args.out, "mossformer2_se_48k.onnx"), [1, 496, 180], 3)


def sr_mel(args):
    nodes = []
    if args.flat:
        nodes.append(const("shape", np.array([80, 750], dtype=np.int64)))
        nodes.append(helper.make_node("Reshape", ["mel", "shape"], ["feat"]))
    else:
        nodes.append(helper.make_node("Identity", ["mel"], ["feat"]))
    save(nodes, "mel", "feat", os.path.join(args.out, "mossformer2_sr_48k_m.onnx"), [1, 80, 750], 2 if args.flat else 3)


def sr_gen(args):
    nodes = []
    if args.echo:
        nodes += [
            const("flat_shape", np.array([1, -1], dtype=np.int64)),
            helper.make_node("Reshape", ["feat", "flat_shape"], ["flat"]),
            const("pads", np.array([0, 0, 0, args.length - 80 * 750], dtype=np.int64)),
            helper.make_node("Pad", ["flat", "pads"], ["audio"]),
        ]
    else:
        z = zero_of("feat", nodes, "in")
        i = np.arange(args.length, dtype=np.float64)
        tone = (args.amplitude * np.sin(2 * np.pi * args.tone_hz * i / 48000.0)).astype(np.float32)
        nodes += [const("tone", tone[None, :]), helper.make_node("Add", ["tone", z], ["audio"])]
    save(nodes, "feat", "audio", os.path.join(args.out, "mossformer2_sr_48k_g.onnx"), [1, 80, 750], 2)


def vae_enc(args):
    n = args.channels * args.frames
    nodes = [
        const("starts", np.array([0], dtype=np.int64)),
        const("ends", np.array([n], dtype=np.int64)),
        const("axes", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["audio", "starts", "ends", "axes"], ["head"]),
        const("shape", np.array([1, args.channels, args.frames], dtype=np.int64)),
        helper.make_node("Reshape", ["head", "shape"], ["latent"]),
    ]
    save(nodes, "audio", "latent", os.path.join(args.out, "voxcpm2_vae_encoder.onnx"), [1, 1, 64000], 3)


def vae_dec(args):
    i = np.arange(6400, args.length)
    known = ((i % 7919) / 8192.0).astype(np.float32)
    nodes = [
        const("flat_shape", np.array([1, -1], dtype=np.int64)),
        helper.make_node("Reshape", ["latent", "flat_shape"], ["flat"]),
        const("known", known[None, :]),
        helper.make_node("Concat", ["flat", "known"], ["audio"], axis=1),
    ]
    save(nodes, "latent", "audio", os.path.join(args.out, "voxcpm2_vae_decoder.onnx"), [1, 64, 100], 2)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("kinds")
    p.add_argument("--frames", type=int, default=None)
    p.add_argument("--bins", type=int, default=961)
    p.add_argument("--gain", type=float, default=1.0)
    p.add_argument("--flat", action="store_true")
    p.add_argument("--echo", action="store_true")
    p.add_argument("--length", type=int, default=192000)
    p.add_argument("--tone-hz", type=float, default=12000.0)
    p.add_argument("--amplitude", type=float, default=0.1)
    p.add_argument("--channels", type=int, default=64)
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    makers = {"se": studio, "sr-mel": sr_mel, "sr-gen": sr_gen, "vae-enc": vae_enc, "vae-dec": vae_dec}
    frames = args.frames
    for kind in args.kinds.split(","):
        if kind not in makers:
            p.error("unknown network kind: " + kind)
        args.frames = frames or (496 if kind == "se" else 100)
        makers[kind](args)

if __name__ == "__main__":
    main()
