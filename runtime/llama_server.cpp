/*
 * Runs a llama-server child on a loopback port and talks to it over HTTP. `start` picks a port,
 * launches the process and polls it until it is ready; only then does the caller receive the
 * object, whose destructor stops the child. Requests go out as JSON, and the replies pass through
 * parsers that turn missing, mistyped or contradictory figures into errors. When a request fails,
 * the state of the process is looked at first, since an exit explains more than a broken
 * connection. The process and the HTTP client live together in `Impl`, which all requests on the
 * object share.
 */
#include "runtime/llama_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/failure_excerpt.hpp"
#include "core/records.hpp"
#include "core/text_format.hpp"
#include "platform/background_process.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/os_error.hpp"
#include "platform/stop.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// How often readiness is asked while the server loads its model.
constexpr std::chrono::milliseconds kReadyPoll{100};
// The longest a token id may be: llama.cpp's ids are int32, and no vocabulary holds 2^24.
constexpr std::int64_t kLargestTokenId = (1 << 24) - 1;
constexpr std::string_view kProgram = "llama-server";

// A port of 127.0.0.1 the system had free: bound, read back, released for the server to take.
// Another process may take it in between; the server then fails to bind and exits, which
// `start` reports.
core::Result<std::uint16_t> free_loopback_port() {
  platform::FileDescriptor socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.open()) return core::fail(platform::os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose; `getsockname` below then overwrites `address` with the port
  // it chose, in network byte order.
  address.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return core::fail(platform::os_error(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return core::fail(platform::os_error(errno));
  }
  return ntohs(address.sin_port);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return core::format_fixed(std::chrono::duration<double>(duration).count(), 0);
}

// "llama-server {what} (exit status 1): {the end of its log}", for a server that ended.
std::string ended_message(std::string_view what, const core::Result<platform::ProcessResult>& outcome) {
  // An outcome without a result means the child never ran, so there is no exit status or log to
  // quote.
  if (!outcome) return fmt::format("{} {}: it could not start: {}", kProgram, what, outcome.error().message());
  const platform::ProcessResult& result = *outcome;
  const std::string how = result.termination == platform::Termination::Signaled
                              ? fmt::format("killed by signal {}", result.code)
                              : fmt::format("exit status {}", result.code);
  // Both streams are searched, standard error first, so a reason printed on either one can reach
  // the message.
  const std::string excerpt = core::failure_excerpt(result.stderr_bytes + result.stdout_bytes);
  if (excerpt.empty()) return fmt::format("{} {} ({})", kProgram, what, how);
  return fmt::format("{} {} ({}): {}", kProgram, what, how, excerpt);
}

// A finite number of zero or more. `optional` excuses only a missing member, which then reads as
// 0; a member that is present but null, text or negative is an error either way.
core::Result<double> number_field(const Json& object, std::string_view name, bool optional = false) {
  const auto found = object.find(name);
  if (found == object.end()) {
    if (optional) return 0.0;
    return core::fail(fmt::format("no '{}' in the reply", name));
  }
  if (!found->is_number()) return core::fail(fmt::format("'{}' is not a number: {}", name, found->dump()));
  const double value = found->get<double>();
  if (!std::isfinite(value) || value < 0) return core::fail(fmt::format("'{}' is {}, not a figure", name, found->dump()));
  return value;
}

// The value passes through a double, so 12.0 is accepted as 12 while 12.5 is refused. The upper
// limit, 4294967295, is far below 2^53, so each accepted count is exact.
core::Result<std::uint64_t> count_field(const Json& object, std::string_view name, bool optional = false) {
  auto value = number_field(object, name, optional);
  if (!value) return core::fail(value.error());
  if (*value != std::floor(*value) || *value > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return core::fail(fmt::format("'{}' is {}, not a count", name, *value));
  }
  return static_cast<std::uint64_t>(*value);
}

core::Result<std::vector<std::int32_t>> token_list(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return core::fail(fmt::format("no '{}' in the reply", name));
  if (!found->is_array()) return core::fail(fmt::format("'{}' is not a list", name));
  std::vector<std::int32_t> tokens;
  tokens.reserve(found->size());
  for (const Json& token : *found) {
    // The range is checked on the 64-bit value, before the narrowing below could hide an id that
    // is too large. An unsigned number beyond the signed 64-bit range converts to a negative one
    // and is refused too.
    if (!token.is_number_integer() || token.get<std::int64_t>() < 0 || token.get<std::int64_t>() > kLargestTokenId) {
      return core::fail(fmt::format("'{}' holds {}, not a token id", name, token.dump()));
    }
    tokens.push_back(static_cast<std::int32_t>(token.get<std::int64_t>()));
  }
  return tokens;
}

core::Result<Json> parse_object(std::string_view body) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is
  // tested before anything else is asked of it.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return core::fail("the reply is not JSON: " + core::output_excerpt(body));
  if (!parsed.is_object()) return core::fail("the reply is not a JSON object: " + core::output_excerpt(body));
  return parsed;
}

}  // namespace

// Tokens per second from a count and milliseconds: 50 tokens in 2000 ms give 25. Without a
// measured time the rate is 0, which avoids a division by zero.
double Completion::prompt_tokens_per_sec() const {
  return prompt_ms > 0 ? static_cast<double>(prompt_n) * 1000.0 / prompt_ms : 0.0;
}
double Completion::gen_tokens_per_sec() const {
  return predicted_ms > 0 ? static_cast<double>(predicted_n) * 1000.0 / predicted_ms : 0.0;
}

// The two likeliest tokens of each entry of `completion_probabilities`, at most one a token.
core::Result<std::vector<TokenChoice>> token_choices(const Json& reply, std::size_t tokens) {
  const auto found = reply.find("completion_probabilities");
  if (found == reply.end() || !found->is_array()) return core::fail("no 'completion_probabilities' list in the reply");
  // Fewer entries than tokens are accepted, so an index into the choices need not be the index of
  // the same token.
  if (found->size() > tokens) {
    return core::fail(fmt::format("'completion_probabilities' holds {} entries for {} tokens", found->size(), tokens));
  }
  std::vector<TokenChoice> choices;
  choices.reserve(found->size());
  for (const Json& entry : *found) {
    // For an entry that is not an object, `top` becomes its end iterator, so the first test below
    // stops the condition before `top` is dereferenced.
    const auto top = entry.is_object() ? entry.find("top_logprobs") : entry.end();
    if (top == entry.end() || !top->is_array() || top->size() < 2 || !(*top)[0].is_object() ||
        !(*top)[1].is_object()) {
      return core::fail("a 'completion_probabilities' entry without two 'top_logprobs'");
    }
    TokenChoice choice;
    // One body handles both ranks; the pointers say which fields of `choice` receive the candidate
    // at index 0 and at index 1.
    for (const auto& [index, id, logprob] : {std::tuple{0, &choice.first, &choice.first_logprob},
                                             std::tuple{1, &choice.second, &choice.second_logprob}}) {
      const Json& candidate = (*top)[static_cast<std::size_t>(index)];
      const auto token = candidate.find("id");
      const auto value = candidate.find("logprob");
      // Both members must have the right type before they are read. An id out of range is not an
      // error here, unlike in `token_list`: it is clamped to the nearest allowed id.
      if (token == candidate.end() || !token->is_number_integer() || value == candidate.end() ||
          !value->is_number() || !std::isfinite(value->get<double>())) {
        return core::fail("a 'top_logprobs' entry without an 'id' and a 'logprob' number");
      }
      *id = static_cast<std::int32_t>(std::clamp<std::int64_t>(token->get<std::int64_t>(), 0, kLargestTokenId));
      *logprob = value->get<double>();
    }
    // Every choice that gets past this line has a margin of zero or more, so callers need not
    // handle a negative one.
    if (choice.margin() < 0) return core::fail("'top_logprobs' out of order");
    choices.push_back(choice);
  }
  return choices;
}

// Reads the reply's token ids and timings, then checks them against each other. `with_choices`
// makes the token probabilities mandatory; without it they are neither read nor checked, and
// `choices` keeps its initial value.
core::Result<Completion> parse_completion(std::string_view body, bool with_choices) {
  auto parsed = parse_object(body);
  if (!parsed) return core::fail(parsed.error());
  const auto timings = parsed->find("timings");
  if (timings == parsed->end() || !timings->is_object()) return core::fail("no 'timings' object in the reply");
  Completion completion;
  auto tokens = token_list(*parsed, "tokens");
  if (!tokens) return core::fail(tokens.error());
  completion.tokens = std::move(*tokens);
  auto prompt_n = count_field(*timings, "prompt_n");
  auto prompt_ms = number_field(*timings, "prompt_ms");
  auto predicted_n = count_field(*timings, "predicted_n");
  auto predicted_ms = number_field(*timings, "predicted_ms");
  // A reply without draft figures reads as zero drafted and zero accepted, and passes the
  // comparison further down.
  auto draft_n = count_field(*timings, "draft_n", true);
  auto draft_accepted = count_field(*timings, "draft_n_accepted", true);
  // All six fields are read before any is judged, and the first failure in this order is returned.
  // The dereferences after the loop rely on it: a new field must be added to this list as well.
  for (const core::Error* error : {prompt_n ? nullptr : &prompt_n.error(), prompt_ms ? nullptr : &prompt_ms.error(),
                                   predicted_n ? nullptr : &predicted_n.error(),
                                   predicted_ms ? nullptr : &predicted_ms.error(),
                                   draft_n ? nullptr : &draft_n.error(),
                                   draft_accepted ? nullptr : &draft_accepted.error()}) {
    if (error != nullptr) return core::fail(*error);
  }
  completion.prompt_n = *prompt_n;
  completion.prompt_ms = *prompt_ms;
  completion.predicted_n = *predicted_n;
  completion.predicted_ms = *predicted_ms;
  completion.draft_n = *draft_n;
  completion.draft_accepted = *draft_accepted;
  if (completion.draft_accepted > completion.draft_n) {
    return core::fail(fmt::format("{} drafted tokens accepted of {} drafted", completion.draft_accepted,
                                  completion.draft_n));
  }
  // The rates use `predicted_n` while callers use the token list, so the two must agree: a count
  // of 64 with 63 ids is an error.
  if (completion.predicted_n != completion.tokens.size()) {
    return core::fail(fmt::format("'predicted_n' is {} but the reply holds {} tokens", completion.predicted_n,
                                  completion.tokens.size()));
  }
  // The rate functions would report such a reply as 0 tokens per second, which would look like a
  // measurement. No tokens in no time is still accepted, for the prompt below as well.
  if (completion.predicted_n > 0 && completion.predicted_ms <= 0) {
    return core::fail("tokens generated in no time ('predicted_ms' is 0)");
  }
  if (completion.prompt_n > 0 && completion.prompt_ms <= 0) {
    return core::fail("a prompt processed in no time ('prompt_ms' is 0)");
  }
  if (with_choices) {
    auto choices = token_choices(*parsed, completion.tokens.size());
    if (!choices) return core::fail(choices.error());
    completion.choices = std::move(*choices);
  }
  return completion;
}

core::Result<std::vector<std::int32_t>> parse_tokenized(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return core::fail(parsed.error());
  return token_list(*parsed, "tokens");
}

// Generation (`-t`) and prompt processing (`-tb`) get the same thread count. One slot (`-np 1`)
// leaves the whole context to a single request, and `--cache-ram 0` turns off the server's store
// of earlier prompts, so that one request does not speed up the next.
std::vector<std::string> server_args(const ServerSettings& s, std::uint16_t port) {
  std::vector<std::string> args{"-m", core::display_path(s.model),
                                "--host", "127.0.0.1",
                                "--port", std::to_string(port),
                                "-t", std::to_string(s.threads),
                                "-tb", std::to_string(s.threads),
                                "-c", std::to_string(s.context),
                                "-np", "1",
                                "--cache-ram", "0",
                                "--no-webui"};
  // The caller's own arguments follow the fixed ones and the drafting flags come last; without
  // drafting nothing is added there.
  args.insert(args.end(), s.extra_args.begin(), s.extra_args.end());
  const std::vector<std::string> drafting = drafting_args(s.drafting);
  args.insert(args.end(), drafting.begin(), drafting.end());
  return args;
}

struct LlamaServer::Impl {
  // `request_within` bounds the reads and writes of a request, in whole seconds with any fraction
  // dropped: 1500 ms becomes 1 s. Connecting has its own bound of 5 s. Without keep-alive each
  // request opens a new connection.
  Impl(platform::Command command, std::uint16_t port, std::chrono::milliseconds request_within)
      : process(std::move(command)), client("127.0.0.1", port) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request_within);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(seconds.count(), 0);
    client.set_write_timeout(seconds.count(), 0);
    client.set_keep_alive(false);
  }
  // Declared before `client`, so it is constructed first and destroyed last.
  platform::BackgroundProcess process;
  httplib::Client client;
};

LlamaServer::LlamaServer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

LlamaServer::~LlamaServer() {
  if (impl_) impl_->process.stop();
}

core::Result<std::unique_ptr<LlamaServer>> LlamaServer::start(const ServerSettings& settings) {
  auto port = free_loopback_port();
  if (!port) return core::fail(port.error().context("no free port on 127.0.0.1 for llama-server"));
  platform::Command command{.program = settings.program,
                            .args = server_args(settings, *port),
                            .stop_grace = kStopGrace};
  auto impl = std::make_unique<Impl>(std::move(command), *port, settings.request_within);
  // The child belongs to `server` from here on, so every early return below runs the destructor
  // and stops it.
  std::unique_ptr<LlamaServer> server(new LlamaServer(std::move(impl), *port));
  httplib::Client& client = server->impl_->client;
  const auto poll_s = std::chrono::duration_cast<std::chrono::microseconds>(kReadyPoll);
  // `poll_s` counts microseconds: 100000 times 5 is a read timeout of half a second. A server that
  // accepts the connection but stays silent while loading therefore cannot hold up the checks for
  // a stop request, an exit or the deadline.
  client.set_read_timeout(0, poll_s.count() * 5);
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const Clock::time_point give_up = Clock::now() + settings.ready_within;
  while (true) {
    if (platform::stop_requested()) return platform::interrupted();
    // Asked before the probe, so a server that died is reported with its exit status and log
    // instead of running into the deadline. `outcome` is dereferenced only once `finished` is
    // true.
    if (server->impl_->process.finished()) {
      return core::fail(ended_message("exited before it was ready", *server->impl_->process.outcome()));
    }
    // A refused connection and any status other than 200 both mean "not ready yet" and lead to
    // another round.
    if (const auto health = client.Get("/health"); health && health->status == 200) break;
    // Tested after the probe, so even a bound of zero gets one attempt. The wait can exceed the
    // bound by a pause and the time of the last probe.
    if (Clock::now() >= give_up) {
      return core::fail(fmt::format("{} was not ready within {} s (/health on 127.0.0.1:{} never answered 200; {} "
                                    "sets the bound)",
                                    kProgram, seconds_text(settings.ready_within), *port,
                                    platform::kServerReadyVariable));
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  // The short timeout of the polling would cut off a long generation, so the request bound is put
  // back before the caller gets the server.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.request_within);
  client.set_read_timeout(seconds.count(), 0);
  return server;
}

// Picks the error for a request that went wrong: the exit status and log if the process has ended,
// otherwise `what` unchanged.
core::Error LlamaServer::request_failed(std::string what) const {
  if (impl_->process.finished()) {
    return core::Error(ended_message("exited", *impl_->process.outcome()));
  }
  return core::Error(std::move(what));
}

core::Result<std::vector<std::int32_t>> LlamaServer::tokenize(std::string_view text) {
  // `add_special` false keeps the model's begin and end tokens out, so the ids stand for the text
  // alone. The text must be valid UTF-8, because `dump` throws on other bytes.
  const std::string body = Json{{"content", std::string(text)}, {"add_special", false}}.dump();
  const auto reply = impl_->client.Post("/tokenize", body, "application/json");
  if (!reply) return core::fail(request_failed("/tokenize: " + httplib::to_string(reply.error())));
  if (reply->status != 200) {
    return core::fail(request_failed(fmt::format("/tokenize answered {}: {}", reply->status,
                                                 core::output_excerpt(reply->body))));
  }
  auto tokens = parse_tokenized(reply->body);
  if (!tokens) return core::fail(tokens.error().context("/tokenize"));
  return tokens;
}

core::Result<Completion> LlamaServer::complete(const std::vector<std::int32_t>& prompt, std::uint32_t gen_tokens,
                                               std::uint32_t seed, std::uint32_t n_probs) {
  if (platform::stop_requested()) return platform::interrupted();
  // Temperature 0 with top-k 1 makes the decoding greedy. `cache_prompt` false has the whole
  // prompt processed on every call, so its timing covers all of it. `ignore_eos` keeps generation
  // going up to `n_predict`, and `return_tokens` supplies the ids that `parse_completion`
  // requires.
  Json request{{"prompt", prompt},
                     {"n_predict", gen_tokens},
                     {"temperature", 0.0},
                     {"top_k", 1},
                     {"seed", seed},
                     {"cache_prompt", false},
                     {"ignore_eos", true},
                     {"return_tokens", true},
                     {"stream", false}};
  if (n_probs > 0) {
    request["n_probs"] = n_probs;
    // The model's own distribution, not the one top-k 1 leaves.
    request["post_sampling_probs"] = false;
  }
  const auto reply = impl_->client.Post("/completion", request.dump(), "application/json");
  // Checked again because the request blocks, and before the reply is looked at: a stopped call
  // ends as interrupted even if the request failed or succeeded in the meantime.
  if (platform::stop_requested()) return platform::interrupted();
  if (!reply) return core::fail(request_failed("/completion: " + httplib::to_string(reply.error())));
  if (reply->status != 200) {
    return core::fail(request_failed(fmt::format("/completion answered {}: {}", reply->status,
                                                 core::output_excerpt(reply->body))));
  }
  // Choices need two candidates per token, so with `n_probs` at 1 the probabilities are requested
  // but not parsed.
  auto completion = parse_completion(reply->body, n_probs >= 2);
  if (!completion) return core::fail(completion.error().context("/completion"));
  // A shorter run is an error, not a partial result: 100 tokens when 128 were asked for would not
  // be comparable with full runs.
  if (completion->predicted_n != gen_tokens) {
    return core::fail(fmt::format("/completion: {} tokens generated of the {} asked for", completion->predicted_n,
                                  gen_tokens));
  }
  return completion;
}

// Generates a single token with its two likeliest candidates. `complete` guarantees exactly one
// token, so there is at most one choice; a reply with an empty list gives an absent value, not an
// error.
core::Result<std::optional<TokenChoice>> LlamaServer::next_choice(const std::vector<std::int32_t>& prompt) {
  auto completion = complete(prompt, 1, 42, 2);
  if (!completion) return core::fail(completion.error());
  if (completion->choices.empty()) return std::optional<TokenChoice>();
  return std::optional<TokenChoice>(completion->choices.front());
}

}  // namespace quenrith::runtime
