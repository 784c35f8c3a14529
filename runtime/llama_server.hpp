// LlamaServer: llama.cpp's llama-server run for timed, greedy generations.
//
// The server listens on 127.0.0.1 only, on a port the system had free a moment before (never
// another interface: nothing outside this machine may reach it), with the model, threads,
// context, any further llama.cpp flags the caller gives, and the drafting asked for
// (drafting.hpp). One slot, and the host-memory prompt cache off: every request does the whole
// work, so repetitions of the same prompt time the same thing.
//
// `start` returns once /health answers 200, within `ready_within`. A server that exits first, or
// is not ready in time, is an error naming it ("llama-server exited before it was ready (exit
// status 1): ..." with the end of its log, "llama-server was not ready within 60 s"), and nothing
// is left running. The server is stopped when the object goes, on every path: SIGTERM, and its
// whole process group killed after kStopGrace (platform/background_process.hpp); a caller
// stopped through its stop token stops it too.
//
// `complete` sends a prompt of token ids for exactly `gen_tokens` tokens, greedily (temperature
// 0, top-k 1, a fixed seed, end of text ignored), and reads the server's `timings`: the prompt
// and generation times and counts, and, where the server drafted, how many tokens it drafted
// and how many the model accepted (the server leaves both out when it drafted none). Replies
// whose fields are absent, of another type, negative, not finite, or disagree with what was
// asked (fewer tokens than requested) are errors naming the field. `next_choice` asks for one
// token with its two likeliest candidates (untimed use: the server works out probabilities). Each request is bounded by
// `request_within`.
//
// Thread safety: one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "runtime/drafting.hpp"

namespace quenrith::runtime {

inline constexpr std::chrono::milliseconds kStopGrace{2000};

struct ServerSettings {
  std::string program = "llama-server";  // a path, or a name looked up in PATH
  std::filesystem::path model;
  std::uint32_t threads = 1;
  std::uint32_t context = 4096;
  std::vector<std::string> extra_args{};  // further llama.cpp flags (knobs), passed as they are
  Drafting drafting{};
  std::chrono::milliseconds ready_within{60'000};
  std::chrono::milliseconds request_within{300'000};
};

// The two likeliest next tokens and their log-probabilities (the model's own, before sampling).
struct TokenChoice {
  std::int32_t first = 0;
  double first_logprob = 0.0;
  std::int32_t second = 0;
  double second_logprob = 0.0;

  double margin() const { return first_logprob - second_logprob; }  // in nats, at least 0
};

// One generation's figures, as the server's `timings` report them.
struct Completion {
  std::vector<std::int32_t> tokens;  // the generated tokens' ids
  std::uint64_t prompt_n = 0;        // prompt tokens processed
  double prompt_ms = 0.0;
  std::uint64_t predicted_n = 0;     // tokens generated
  double predicted_ms = 0.0;
  std::uint64_t draft_n = 0;         // tokens drafted (0 where the server drafted none)
  std::uint64_t draft_accepted = 0;  // of those, kept by the model
  // Where asked for (`n_probs`), the two likeliest tokens at each generated token the server
  // reports them for: it leaves out a token whose text ends in an unfinished UTF-8 sequence.
  std::vector<TokenChoice> choices;

  double prompt_tokens_per_sec() const;
  double gen_tokens_per_sec() const;
};

// The figures of a /completion reply's JSON body; `choices` from `completion_probabilities`
// when `with_choices`.
core::Result<Completion> parse_completion(std::string_view body, bool with_choices = false);
// The token ids of a /tokenize reply's JSON body.
core::Result<std::vector<std::int32_t>> parse_tokenized(std::string_view body);

// The arguments after the program name that start the server for `settings` on `port`.
std::vector<std::string> server_args(const ServerSettings& settings, std::uint16_t port);

class LlamaServer {
 public:
  static core::Result<std::unique_ptr<LlamaServer>> start(const ServerSettings& settings);
  ~LlamaServer();
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  // `text` as the model's token ids (no beginning-of-text token added).
  core::Result<std::vector<std::int32_t>> tokenize(std::string_view text);

  // One greedy generation of `gen_tokens` tokens after `prompt`, with `seed`.
  core::Result<Completion> complete(const std::vector<std::int32_t>& prompt, std::uint32_t gen_tokens,
                                    std::uint32_t seed = 42, std::uint32_t n_probs = 0);

  // The two likeliest tokens after `prompt`, greedily; absent where the server reports none (the
  // likeliest token's text is an unfinished UTF-8 sequence).
  core::Result<std::optional<TokenChoice>> next_choice(const std::vector<std::int32_t>& prompt);

  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  explicit LlamaServer(std::unique_ptr<Impl> impl, std::uint16_t port);
  // An error for a request that failed: the server's exit where it exited, else `what`.
  core::Error request_failed(std::string what) const;

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quenrith::runtime
