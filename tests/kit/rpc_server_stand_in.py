#!/usr/bin/env python3
"""A stand-in for llama.cpp's rpc-server (protocol 7.0.0): the commands a survey uses, framed as
the real server frames them.

It listens on 127.0.0.1 at --port (0, the default, takes a free port), writes the port to
--port-file once it listens (or prints it when no file is given), and serves one connection at
a time, as the real server does. A request is one command byte, an 8-byte payload size and the
payload; a reply is an 8-byte size and the reply. It answers HELLO (first, with a 24-byte
payload), DEVICE_COUNT, GET_DEVICE_MEMORY, ALLOC_BUFFER, BUFFER_GET_BASE, SET_TENSOR and
FREE_BUFFER (the last two without a reply); a request of the wrong size or any other command
closes the connection. A SET_TENSOR whose tensor lies outside its buffer makes it die as the
real server's assertion does (abort, status 134).

  QUENRITH_RPC_STAND_IN          ok (default); stall (accepts, reads nothing, never answers);
                                 absurd-memory (reports more memory free than in all);
                                 old-protocol (greets as protocol 3.0.0); close (closes the
                                 connection after its greeting); huge-reply (answers DEVICE_COUNT
                                 with a reply size of 2^62 and nothing after it)
  QUENRITH_RPC_STAND_IN_MEMORY   "FREE,TOTAL" bytes of every device (default 4 GiB free of 8)
  QUENRITH_RPC_STAND_IN_DEVICES  how many devices (default 1)
  QUENRITH_RPC_STAND_IN_MB_PER_S a tensor's data is taken in no faster than this many decimal MB
                                 a second, as over a slow link (default: as fast as it comes)
  QUENRITH_RPC_STAND_IN_LOG      a file each command is logged to, one a line, and "closed N"
                                 with the buffers a closed connection left (the server frees
                                 them)
"""
import argparse
import os
import socket
import struct
import sys
import time

HELLO, DEVICE_COUNT, GET_DEVICE_MEMORY = 14, 15, 11
ALLOC_BUFFER, BUFFER_GET_BASE, FREE_BUFFER, SET_TENSOR = 0, 3, 4, 6
NAMES = {HELLO: "HELLO", DEVICE_COUNT: "DEVICE_COUNT", GET_DEVICE_MEMORY: "GET_DEVICE_MEMORY",
         ALLOC_BUFFER: "ALLOC_BUFFER", BUFFER_GET_BASE: "BUFFER_GET_BASE", FREE_BUFFER: "FREE_BUFFER",
         SET_TENSOR: "SET_TENSOR"}
TENSOR = struct.Struct("<QIQ4I4II16iI10QQQQ64si")  # rpc_tensor, packed
assert TENSOR.size == 296
TYPE_SIZES = {0: 4, 24: 1}  # F32, I8: the types a survey may send (block size 1)

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--port-file")
options = parser.parse_args()
mode = os.environ.get("QUENRITH_RPC_STAND_IN", "ok")
free, total = (int(v) for v in os.environ.get("QUENRITH_RPC_STAND_IN_MEMORY", f"{4 << 30},{8 << 30}").split(","))
if mode == "absurd-memory":
    free, total = total * 2, total
devices = int(os.environ.get("QUENRITH_RPC_STAND_IN_DEVICES", "1"))
log_path = os.environ.get("QUENRITH_RPC_STAND_IN_LOG")
link_mb_per_s = float(os.environ.get("QUENRITH_RPC_STAND_IN_MB_PER_S", "0"))


def log(line):
    if log_path:
        with open(log_path, "a") as out:
            out.write(line + "\n")


class Closed(Exception):
    pass


def recv_exact(conn, size):
    data = bytearray()
    while len(data) < size:
        chunk = conn.recv(min(size - len(data), 1 << 20))
        if not chunk:
            raise Closed()
        data += chunk
    return bytes(data)


def discard(conn, size):
    started, taken = time.monotonic(), 0
    while taken < size:
        chunk = conn.recv(min(size - taken, 1 << 20))
        if not chunk:
            raise Closed()
        taken += len(chunk)
        if link_mb_per_s > 0:
            time.sleep(max(0.0, started + taken / (link_mb_per_s * 1e6) - time.monotonic()))


def request(conn, expected):
    """The payload of a request of a fixed size, as the real server's recv_msg takes it."""
    (size,) = struct.unpack("<Q", recv_exact(conn, 8))
    if size != expected:
        raise Closed()
    return recv_exact(conn, size)


def reply(conn, payload):
    conn.sendall(struct.pack("<Q", len(payload)) + payload)


def set_tensor(conn, buffers):
    (size,) = struct.unpack("<Q", recv_exact(conn, 8))
    if size < TENSOR.size + 9:
        raise Closed()
    fields = TENSOR.unpack(recv_exact(conn, TENSOR.size))
    _cache, offset = struct.unpack("<BQ", recv_exact(conn, 9))
    kind, buffer, ne, nb, data = fields[1], fields[2], fields[3:7], fields[7:11], fields[41]
    if kind not in TYPE_SIZES or buffer not in buffers:
        raise Closed()
    base, length = buffers[buffer]
    nbytes = TYPE_SIZES[kind] + sum((n - 1) * s for n, s in zip(ne, nb))
    # deserialize_tensor's GGML_ASSERT: the real server dies here.
    if not (data >= base and data + nbytes <= base + length):
        print("ggml-rpc.cpp: GGML_ASSERT(tensor->data >= buffer_start && ...) failed", file=sys.stderr, flush=True)
        os._exit(134)
    count = size - TENSOR.size - 9
    if data + offset < base or data + offset >= base + length or count > base + length - data - offset:
        raise Closed()
    discard(conn, count)
    log(f"SET_TENSOR {count}")


def serve(conn):
    buffers = {}
    try:
        if mode == "stall":
            while conn.recv(1 << 16):
                pass
            return
        command = recv_exact(conn, 1)[0]
        if command != HELLO:
            return
        request(conn, 24)
        log("HELLO")
        major = 3 if mode == "old-protocol" else 7
        reply(conn, bytes([major, 0, 0, 0]) + bytes(24))
        if mode == "close":
            return
        next_buffer = 0x5500_0000_0000
        while True:
            command = recv_exact(conn, 1)[0]
            if command == SET_TENSOR:
                set_tensor(conn, buffers)
                continue
            log(NAMES.get(command, f"command {command}"))
            if command == DEVICE_COUNT:
                request(conn, 0)
                if mode == "huge-reply":
                    conn.sendall(struct.pack("<Q", 1 << 62))
                    continue
                reply(conn, struct.pack("<I", devices))
            elif command == GET_DEVICE_MEMORY:
                (device,) = struct.unpack("<I", request(conn, 4))
                if device >= devices:
                    return
                reply(conn, struct.pack("<QQ", free, total))
            elif command == ALLOC_BUFFER:
                device, size = struct.unpack("<IQ", request(conn, 12))
                if device >= devices:
                    return
                next_buffer += 1 << 32
                buffers[next_buffer] = (next_buffer + 0x1000, size)
                reply(conn, struct.pack("<QQ", next_buffer, size))
            elif command == BUFFER_GET_BASE:
                (buffer,) = struct.unpack("<Q", request(conn, 8))
                if buffer not in buffers:
                    return
                reply(conn, struct.pack("<Q", buffers[buffer][0]))
            elif command == FREE_BUFFER:
                (buffer,) = struct.unpack("<Q", request(conn, 8))
                if buffers.pop(buffer, None) is None:
                    return
            else:
                return
    except (Closed, OSError):
        pass
    finally:
        log(f"closed {len(buffers)}")
        conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", options.port))
listener.listen(8)
port = listener.getsockname()[1]
if options.port_file:
    with open(options.port_file + ".part", "w") as out:
        out.write(f"{port}\n")
    os.replace(options.port_file + ".part", options.port_file)
else:
    print(port, flush=True)
while True:
    connection, _ = listener.accept()
    serve(connection)
