"""Small ONNX models built with the `onnx` package, for the runner and adapter tests.

Run as a program to write one: `python3 onnx_models.py KIND PATH` (KIND: decoder, ...).
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

VOCAB = 32
HIDDEN = 8


def _model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8  # readable by every onnxruntime of recent years
    onnx.checker.check_model(model)
    return model


def _weights(name, shape, seed):
    values = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
    return helper.make_tensor(name, TensorProto.FLOAT, list(shape), values.flatten())


def decoder(with_positions=False):
    """A decoder-shaped graph: token ids and an attention mask in, logits out, with dynamic
    batch and sequence dimensions (and, optionally, position ids added to the embedding)."""
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"]),
    ]
    nodes = [helper.make_node("Gather", ["embed", "input_ids"], ["hidden"])]
    initializers = [_weights("embed", (VOCAB, HIDDEN), 1), _weights("lm_head", (HIDDEN, VOCAB), 2),
                    helper.make_tensor("axis", TensorProto.INT64, [1], [2])]
    if with_positions:
        inputs.append(helper.make_tensor_value_info("position_ids", TensorProto.INT64, ["batch", "sequence"]))
        initializers.append(_weights("positions", (512, HIDDEN), 3))
        nodes += [helper.make_node("Gather", ["positions", "position_ids"], ["placed"]),
                  helper.make_node("Add", ["hidden", "placed"], ["summed"])]
        last = "summed"
    else:
        last = "hidden"
    nodes += [
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask", "axis"], ["mask3"]),
        helper.make_node("Mul", [last, "mask3"], ["masked"]),
        helper.make_node("MatMul", ["masked", "lm_head"], ["logits"]),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "sequence", VOCAB])]
    return _model(helper.make_graph(nodes, "decoder", inputs, outputs, initializers))


def echo(inputs):
    """Identity outputs for each (name, element type, shape) input: what the runner feeds in
    comes straight back out."""
    graph = helper.make_graph(
        [helper.make_node("Identity", [name], [name + "_out"]) for name, _, _ in inputs],
        "echo",
        [helper.make_tensor_value_info(name, kind, shape) for name, kind, shape in inputs],
        [helper.make_tensor_value_info(name + "_out", kind, shape) for name, kind, shape in inputs],
    )
    return _model(graph)


def classifier():
    """A float model without token inputs: a fixed-size feature vector with a dynamic batch."""
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["features", "weights"], ["scores"])],
        "classifier",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", 4])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["batch", 3])],
        [_weights("weights", (4, 3), 4)],
    )
    return _model(graph)


KINDS = {"decoder": decoder, "decoder_with_positions": lambda: decoder(True), "classifier": classifier}

if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    onnx.save(KINDS[kind](), path)
