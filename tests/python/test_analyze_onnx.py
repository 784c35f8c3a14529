"""analyze_model on ONNX files: figures from real models, decoding failures, and coexistence with
the onnx and onnxruntime packages in one interpreter.

The onnx package's own protobuf parser serves as the reference for which byte strings are valid
ModelProto messages: the reader must accept and reject exactly the same inputs.
"""

import json
import random
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
from google.protobuf.descriptor import FieldDescriptor
from onnx import TensorProto, helper, numpy_helper

from descriptions import KEYS
from quenrith import analyze_model

U64_MAX = 2**64 - 1
DECODE = "decode ONNX protobuf: "


def save(tmp_path, model, name="model.onnx"):
    path = tmp_path / name
    path.write_bytes(model.SerializeToString() if isinstance(model, onnx.ModelProto) else model)
    return str(path)


def weight(name, shape, dtype=np.float32):
    return numpy_helper.from_array(np.zeros(shape, dtype), name)


def model_of(nodes=(), initializers=(), **graph_fields):
    graph = helper.make_graph(list(nodes), "g", graph_fields.pop("inputs", []), graph_fields.pop("outputs", []),
                              initializer=list(initializers), **graph_fields)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def identity_chain(count):
    return [helper.make_node("Identity", [f"t{i}"], [f"t{i + 1}"], name=f"n{i}") for i in range(count)]


def derived(params):
    """The figures the reader derives from a parameter count, computed the way it does."""
    if params is None:
        return {"memory_footprint_mb": None, "flops_per_token": None}
    return {"memory_footprint_mb": (2.0 * float(params)) * 2**-20, "flops_per_token": 2.0 * float(params)}


def reference_counts(data):
    """(param_count, layer_count) by the onnx package's parser, or None when it rejects the bytes."""
    try:
        model = onnx.ModelProto.FromString(data)
    except Exception:
        return None
    total = 0
    for tensor in model.graph.initializer:
        elements = 1
        for dim in tensor.dims:
            elements = min(elements * (dim % 2**64), U64_MAX)
        total = min(total + elements, U64_MAX)
    return (total or None, (len(model.graph.node) & 0xFFFFFFFF) or None)


def our_counts(path):
    """(param_count, layer_count) by the reader, or None when it fails to decode."""
    try:
        info = analyze_model(path)
    except RuntimeError as error:
        assert str(error).startswith(DECODE), str(error)
        return None
    return (info["param_count"], info["layer_count"])


# -------------------------------------------------------------------------------------------------
# Figures


def test_matrix_and_vector(tmp_path):
    model = model_of(identity_chain(2), [weight("w", (4096, 4096), np.float16), weight("b", (4096,), np.float16)])
    info = analyze_model(save(tmp_path, model))
    assert list(info) == KEYS
    assert info == {
        "format": "onnx",
        "param_count": 16781312,
        "architecture": None,
        "context_length": None,
        "layer_count": 2,
        "hidden_size": None,
        "attention_head_count": None,
        "attention_head_count_kv": None,
        "feed_forward_length": None,
        "kv_cache_size_mb": None,
        "memory_footprint_mb": 32.0078125,
        "flops_per_token": 33562624.0,
    }


def negative_dim_tensor():
    tensor = TensorProto(name="neg", data_type=TensorProto.FLOAT)
    tensor.dims.extend([-1, 2])
    return tensor


@pytest.mark.parametrize(
    "initializers, params",
    [
        pytest.param([], None, id="no initializers"),
        pytest.param([weight("e", (0,)), weight("f", (3, 0, 5))], None, id="only empty tensors"),
        pytest.param([weight("e", (0, 8)), weight("v", (7,))], 7, id="empty tensor beside a vector"),
        pytest.param([helper.make_tensor("s", TensorProto.INT64, [], [42])], 1, id="scalar"),
        pytest.param([weight("a", (2, 3, 4)), weight("b", (5,), np.int8),
                      helper.make_tensor("s", TensorProto.FLOAT, [], [1.0])], 24 + 5 + 1, id="mixed ranks and types"),
        pytest.param([negative_dim_tensor()], U64_MAX, id="negative dim saturates"),
        pytest.param([weight("a", (4,)), negative_dim_tensor()], U64_MAX, id="sum saturates"),
    ],
)
def test_parameter_count(tmp_path, initializers, params):
    info = analyze_model(save(tmp_path, model_of(identity_chain(1), initializers)))
    assert info["param_count"] == params
    assert {key: info[key] for key in ("memory_footprint_mb", "flops_per_token")} == derived(params)
    assert info["layer_count"] == 1


@pytest.mark.parametrize("count, layers", [(0, None), (1, 1), (1200, 1200)])
def test_layer_count_is_the_node_count(tmp_path, count, layers):
    info = analyze_model(save(tmp_path, model_of(identity_chain(count), [weight("w", (3,))])))
    assert info["layer_count"] == layers
    assert info["param_count"] == 3


def test_model_without_graph(tmp_path):
    model = onnx.ModelProto(ir_version=9, producer_name="exporter")
    model.opset_import.append(helper.make_opsetid("", 17))
    info = analyze_model(save(tmp_path, model))
    assert info == {key: ("onnx" if key == "format" else None) for key in KEYS}


def test_empty_file_is_an_empty_model(tmp_path):
    info = analyze_model(save(tmp_path, b"", "empty.ONNX"))
    assert info == {key: ("onnx" if key == "format" else None) for key in KEYS}


def test_subgraphs_functions_and_sparse_initializers_do_not_count(tmp_path):
    branch = helper.make_graph(identity_chain(3), "branch", [],
                               [helper.make_tensor_value_info("t3", TensorProto.FLOAT, [2])],
                               initializer=[weight("branch_w", (100, 100))])
    if_node = helper.make_node("If", ["cond"], ["out"], then_branch=branch, else_branch=branch)
    sparse = helper.make_sparse_tensor(helper.make_tensor("values", TensorProto.FLOAT, [2], [1.0, 2.0]),
                                       helper.make_tensor("indices", TensorProto.INT64, [2], [0, 5]), [64, 64])
    function = helper.make_function("custom", "Twice", ["x"], ["y"], identity_chain(4), [helper.make_opsetid("", 17)])
    model = model_of([if_node], [weight("w", (10,))], sparse_initializer=[sparse])
    model.functions.append(function)
    info = analyze_model(save(tmp_path, model))
    assert (info["param_count"], info["layer_count"]) == (10, 1)


def test_external_data_counts_by_dims(tmp_path):
    model = model_of(identity_chain(2), [weight("big", (512, 1024)), weight("small", (16,))])
    path = tmp_path / "external.onnx"
    onnx.save_model(model, str(path), save_as_external_data=True, all_tensors_to_one_file=True,
                    location="external.bin", size_threshold=1024)
    assert path.stat().st_size < 4096  # the weights live in external.bin
    info = analyze_model(str(path))
    assert (info["param_count"], info["layer_count"]) == (512 * 1024 + 16, 2)


# -------------------------------------------------------------------------------------------------
# Failures


def test_gguf_file_named_onnx(tmp_path):
    gguf = b"GGUF" + (3).to_bytes(4, "little") + bytes(16)
    with pytest.raises(RuntimeError) as raised:
        analyze_model(save(tmp_path, gguf, "model.onnx"))
    assert str(raised.value) == DECODE + "invalid wire type 7 for field 8 at offset 0"


def test_unreadable_paths(tmp_path):
    missing = tmp_path / "missing.onnx"
    with pytest.raises(RuntimeError) as raised:
        analyze_model(str(missing))
    assert str(raised.value) == f"read ONNX file: {missing}: No such file or directory"

    directory = tmp_path / "dir.onnx"
    directory.mkdir()
    with pytest.raises(RuntimeError) as raised:
        analyze_model(str(directory))
    assert str(raised.value) == f"read ONNX file: {directory}: Is a directory"


def test_truncated_model(tmp_path):
    model = model_of(identity_chain(3), [weight("w", (64, 64))])
    data = model.SerializeToString()
    graph_length = len(model.graph.SerializeToString())
    # The graph's length is the first to run past the cut.
    length_offset = data.index(b"\x3a" + varint(graph_length)) + 1
    with pytest.raises(RuntimeError) as raised:
        analyze_model(save(tmp_path, data[:-100]))
    assert str(raised.value) == (DECODE + f"length {graph_length} at offset {length_offset} "
                                 "runs past the end of the message")


# -------------------------------------------------------------------------------------------------
# Agreement with the onnx package's parser


def rich_model():
    """A model that uses most of the schema: subgraphs, attributes of every kind, sparse tensors,
    sequence, map and optional types, functions, training info and metadata."""
    branch = helper.make_graph([helper.make_node("Identity", ["a"], ["o"])], "branch", [],
                               [helper.make_tensor_value_info("o", TensorProto.FLOAT, [2])],
                               initializer=[weight("branch_w", (3, 5))])
    nodes = [
        helper.make_node("MatMul", ["x", "w"], ["y"], name="mm", doc_string="weights"),
        helper.make_node("If", ["c"], ["o"], then_branch=branch, else_branch=branch),
        helper.make_node("Custom", ["y"], ["z"], domain="custom", f=1.5, i=-3, s=b"text", ints=[1, -2, 300],
                         floats=[1.0, 2.0], strings=[b"a", b"b"],
                         t=numpy_helper.from_array(np.arange(6, dtype=np.int64).reshape(2, 3))),
    ]
    initializers = [weight("w", (4, 3)), helper.make_tensor("scalar", TensorProto.INT64, [], [7]),
                    helper.make_tensor("d", TensorProto.DOUBLE, [2], [1.0, 2.0]),
                    helper.make_tensor("u", TensorProto.UINT64, [2], [1, 2**63])]
    sparse = helper.make_sparse_tensor(helper.make_tensor("sv", TensorProto.FLOAT, [2], [1.0, 2.0]),
                                       helper.make_tensor("si", TensorProto.INT64, [2], [0, 3]), [4])
    value_info = [
        helper.make_tensor_sequence_value_info("seq", TensorProto.FLOAT, [None, 3]),
        helper.make_value_info("opt", helper.make_optional_type_proto(
            helper.make_tensor_type_proto(TensorProto.FLOAT, ["N", 2]))),
        helper.make_value_info("map", helper.make_map_type_proto(
            TensorProto.INT64, helper.make_tensor_type_proto(TensorProto.FLOAT, [1]))),
    ]
    model = model_of(nodes, initializers, inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, 4])],
                     outputs=[helper.make_tensor_value_info("z", TensorProto.FLOAT, [None, 3])],
                     value_info=value_info, sparse_initializer=[sparse])
    model.functions.append(helper.make_function("custom", "Custom", ["a"], ["b"],
                                                [helper.make_node("Identity", ["a"], ["b"])],
                                                [helper.make_opsetid("", 17)], attributes=["alpha"]))
    training = onnx.TrainingInfoProto()
    training.algorithm.CopyFrom(helper.make_graph([helper.make_node("Identity", ["a"], ["b"])], "algorithm", [], []))
    model.training_info.append(training)
    helper.set_model_props(model, {"key": "value"})
    return model.SerializeToString()


def assert_agrees(tmp_path, cases):
    """Every case decodes to the same counts as the reference parser gives, or fails in both."""
    paths = [save(tmp_path, data, f"case{i}.onnx") for i, data in enumerate(cases)]
    disagreements = [(data.hex(), reference_counts(data), our_counts(path))
                     for data, path in zip(cases, paths) if reference_counts(data) != our_counts(path)]
    assert disagreements == []


def test_every_truncation_agrees_with_the_reference_parser(tmp_path):
    data = rich_model()
    assert our_counts(save(tmp_path, data)) == (12 + 1 + 2 + 2, 3)
    assert_agrees(tmp_path, [data[:size] for size in range(len(data))])


def test_random_corruptions_agree_with_the_reference_parser(tmp_path):
    data = rich_model()
    rnd = random.Random(20240611)
    cases = []
    for _ in range(1500):
        mutated = bytearray(data)
        for _ in range(rnd.randint(1, 3)):
            position = rnd.randrange(len(mutated))
            action = rnd.random()
            if action < 0.5:
                mutated[position] = rnd.randrange(256)
            elif action < 0.75:
                mutated[position:position] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 3)))
            else:
                del mutated[position:position + rnd.randint(1, 3)]
        cases.append(bytes(mutated))
    # Both outcomes occur often, so agreement is not agreement on a single answer.
    verdicts = [reference_counts(case) is None for case in cases]
    assert 100 < sum(verdicts) < len(cases) - 100
    assert_agrees(tmp_path, cases)


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def length_delimited(number, body):
    return varint(number << 3 | 2) + varint(len(body)) + body


def message_paths():
    """Every message type reachable from ModelProto, with the field numbers that lead to it."""
    paths = {onnx.ModelProto.DESCRIPTOR.full_name: (onnx.ModelProto.DESCRIPTOR, [])}
    queue = [onnx.ModelProto.DESCRIPTOR]
    while queue:
        descriptor = queue.pop(0)
        for field in descriptor.fields:
            child = field.message_type
            if child is not None and child.full_name not in paths:
                paths[child.full_name] = (child, paths[descriptor.full_name][1] + [field.number])
                queue.append(child)
    return paths.values()


FIXED_WIDTH = {FieldDescriptor.TYPE_FLOAT: 4, FieldDescriptor.TYPE_FIXED32: 4, FieldDescriptor.TYPE_SFIXED32: 4,
               FieldDescriptor.TYPE_DOUBLE: 8, FieldDescriptor.TYPE_FIXED64: 8, FieldDescriptor.TYPE_SFIXED64: 8}


def schema_cases():
    """For every field of every reachable message, a length-delimited payload for it that a
    schema-aware parser must reject (sub-messages, packed numbers) or accept (text and bytes, and
    singular numbers, which take the payload as an unknown field)."""
    for descriptor, path in message_paths():
        for field in descriptor.fields:
            if field.type == FieldDescriptor.TYPE_MESSAGE:
                payload, valid = b"\x0f", False  # field 1 with wire type 7
            elif field.type in (FieldDescriptor.TYPE_STRING, FieldDescriptor.TYPE_BYTES) or not field.is_repeated:
                payload, valid = b"\x0f\x80", True
            elif field.type in FIXED_WIDTH:
                payload, valid = bytes(FIXED_WIDTH[field.type] + 1), False
            else:
                payload, valid = b"\x05\x80", False  # a varint, then a cut one
            data = length_delimited(field.number, payload)
            for number in reversed(path):
                data = length_delimited(number, data)
            yield f"{descriptor.full_name}.{field.name}", data, valid


def test_every_schema_field_is_decoded_as_declared(tmp_path):
    cases = list(schema_cases())
    # The walk reaches the deepest corners of the schema.
    names = {name for name, _, _ in cases}
    assert {"onnx.TypeProto.Map.value_type", "onnx.TensorProto.Segment.end", "onnx.SimpleShardedDimProto.num_shards",
            "onnx.TensorShapeProto.Dimension.dim_param", "onnx.TrainingInfoProto.update_binding"} <= names
    for name, data, valid in cases:
        path = save(tmp_path, data)
        assert (reference_counts(data) is not None) == valid, name
        assert (our_counts(path) is not None) == valid, name


# -------------------------------------------------------------------------------------------------
# Coexistence with onnx and onnxruntime


COEXISTENCE = textwrap.dedent("""
    import json, sys
    import numpy as np
    {imports}
    from onnx import TensorProto, helper, numpy_helper

    path = sys.argv[1]
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "b"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])],
        initializer=[numpy_helper.from_array(np.full((2, 3), 0.5, np.float32), "b")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=9), path)

    loaded = onnx.load(path)
    onnx.checker.check_model(loaded)
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    (y,) = session.run(None, {{"x": np.ones((2, 3), np.float32)}})
    info = quenrith.analyze_model(path)
    print(json.dumps({{"nodes": len(loaded.graph.node), "y": y.tolist(),
                       "params": info["param_count"], "layers": info["layer_count"]}}))
""")


@pytest.mark.parametrize("imports", ["import onnx, onnxruntime, quenrith", "import quenrith, onnxruntime, onnx",
                                     "import onnxruntime, quenrith, onnx"])
def test_loads_beside_onnx_and_onnxruntime(tmp_path, imports):
    script = COEXISTENCE.format(imports=imports)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "add.onnx")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"nodes": 1, "y": [[1.5] * 3] * 2, "params": 6, "layers": 1}
