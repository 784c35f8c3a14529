#!/usr/bin/env python3
"""A stand-in for llama.cpp's llama-server: the endpoints a measurement uses, the same JSON shapes.

It listens where --host and --port say and answers GET /health, POST /tokenize and POST
/completion as the real server does (`timings` with prompt_n, prompt_ms, predicted_n,
predicted_ms, and draft_n / draft_n_accepted only when it drafted). What it does is set by
environment variables, for the tests:

  QUENRITH_STAND_IN_SERVER   ok (default), never-ready (/health answers 503 for ever),
                             exits (prints an error and exits 1 at once), reply (every
                             /completion answers the bytes of QUENRITH_STAND_IN_REPLY)
  QUENRITH_STAND_IN_PID      a file its process id is written to
  QUENRITH_STAND_IN_ARGS     a file its arguments are written to, one a line
  QUENRITH_STAND_IN_GEN_MS   milliseconds per generated token without drafting (default 10)
  QUENRITH_STAND_IN_DRAFT    drafting's time per token over none's (default 0.5); the tokens
                             generated are the same either way, as with greedy decoding
  QUENRITH_STAND_IN_SPREAD   relative change of the generation time between requests (default 0),
                             up and down in turn over the timed requests of every server started
                             with QUENRITH_STAND_IN_COUNT, a file that counts them
  QUENRITH_STAND_IN_PART_AT  with drafting, the generated tokens from this place on are each
                             the one after the token generated without (the runner-up)
  QUENRITH_STAND_IN_RUNNER_UP  the runner-up's log-probability, the likeliest's being -0.1
                             (default -2.5: the model is sure)
  QUENRITH_STAND_IN_MODELS   per model file, GEN_MS and DRAFT in place of the two above:
                             "q6_k.gguf=12:0.9,q4_0.gguf=10:0.5" (the -m file's name)
"""
import http.server
import json
import os
import sys

args = sys.argv[1:]
mode = os.environ.get("QUENRITH_STAND_IN_SERVER", "ok")
if os.environ.get("QUENRITH_STAND_IN_PID"):
    with open(os.environ["QUENRITH_STAND_IN_PID"], "w") as out:
        out.write(str(os.getpid()))
if os.environ.get("QUENRITH_STAND_IN_ARGS"):
    with open(os.environ["QUENRITH_STAND_IN_ARGS"], "w") as out:
        out.write("\n".join(args) + "\n")


def flag(name, default=None):
    return args[args.index(name) + 1] if name in args else default


if mode == "exits":
    print("main: error: couldn't bind HTTP server socket, hostname: 127.0.0.1", file=sys.stderr, flush=True)
    sys.exit(1)

drafting = flag("--spec-type")
gen_ms = float(os.environ.get("QUENRITH_STAND_IN_GEN_MS", "10"))
draft_factor = float(os.environ.get("QUENRITH_STAND_IN_DRAFT", "0.5"))
spread = float(os.environ.get("QUENRITH_STAND_IN_SPREAD", "0"))
runner_up = float(os.environ.get("QUENRITH_STAND_IN_RUNNER_UP", "-2.5"))
for entry in filter(None, os.environ.get("QUENRITH_STAND_IN_MODELS", "").split(",")):
    name, figures = entry.split("=")
    if name == os.path.basename(flag("-m", "")):
        gen_ms, draft_factor = (float(f) for f in figures.split(":"))
requests = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def answer(self, status, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/health":
            return self.answer(404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}})
        if mode == "never-ready":
            return self.answer(503, {"error": {"code": 503, "message": "Loading model", "type": "unavailable_error"}})
        self.answer(200, {"status": "ok"})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if self.path == "/tokenize":
            return self.answer(200, {"tokens": [sum(map(ord, word)) % 1000 for word in body["content"].split()]})
        if self.path != "/completion":
            return self.answer(404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}})
        if mode == "reply":
            with open(os.environ["QUENRITH_STAND_IN_REPLY"], "rb") as reply:
                return self.answer(200, reply.read())
        prompt = body["prompt"]
        n = int(body["n_predict"])
        # The generation goes on from the prompt: a prompt that holds generated tokens continues them.
        tokens = [(7 * (i + len(prompt)) + 3) % 500 for i in range(n)]
        part_at = os.environ.get("QUENRITH_STAND_IN_PART_AT")
        if drafting and part_at is not None:
            tokens = [t + 1 if i >= int(part_at) else t for i, t in enumerate(tokens)]
        requests[0] += 1
        count = requests[0]
        # Warm-ups (one token) and generations asking for probabilities are not timed: not counted.
        if os.environ.get("QUENRITH_STAND_IN_COUNT") and n > 1 and not body.get("n_probs"):
            path = os.environ["QUENRITH_STAND_IN_COUNT"]
            count = (int(open(path).read() or 0) if os.path.exists(path) else 0) + 1
            with open(path, "w") as out:
                out.write(str(count))
        wobble = 1 + spread * (1 if count % 2 else -1)
        per_token = gen_ms * (draft_factor if drafting else 1.0) * wobble
        timings = {"cache_n": 0, "prompt_n": len(prompt), "prompt_ms": 0.5 * len(prompt),
                   "prompt_per_token_ms": 0.5, "prompt_per_second": 2000.0,
                   "predicted_n": n, "predicted_ms": per_token * n, "predicted_per_token_ms": per_token,
                   "predicted_per_second": 1000.0 / per_token}
        if drafting:
            timings["draft_n"] = 2 * n
            timings["draft_n_accepted"] = n // 2
        reply = {"index": 0, "content": "", "tokens": tokens, "id_slot": 0, "stop": True,
                 "tokens_predicted": n, "tokens_evaluated": len(prompt), "timings": timings}
        if body.get("n_probs"):
            reply["completion_probabilities"] = [
                {"id": t, "token": "", "logprob": -0.1, "bytes": [],
                 "top_logprobs": [{"id": t, "token": "", "logprob": -0.1, "bytes": []},
                                  {"id": t + 1, "token": "", "logprob": runner_up, "bytes": []}]} for t in tokens]
        self.answer(200, reply)


print(f"main: server is listening on http://{flag('--host')}:{flag('--port')}", file=sys.stderr, flush=True)
http.server.HTTPServer((flag("--host"), int(flag("--port"))), Handler).serve_forever()
