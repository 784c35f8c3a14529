/*
 * Checks how errors nest and how typed runtime errors travel inside them. Chains are built from
 * the inside out with `context`, then read back as text, as a list and through `cause`. Payloads
 * are examined at one level through `runtime_error` and `get_if`, or across the whole chain
 * through the find functions. Each test builds its own values, so the tests share no state and can
 * run in any order.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/runtime_error.hpp"

namespace quenrith::core {
namespace {

TEST(Error, ChainTextJoinsCausesOutermostFirst) {
  // Each `context` call wraps what came before it, so the last one ends up outermost: C is the
  // root cause and A the message.
  const Error error = Error("C").context("B").context("A");
  EXPECT_EQ(error.message(), "A");
  EXPECT_EQ(error.chain_text(), "A: B: C");
  EXPECT_EQ(error.chain_messages(), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), "B");
}

TEST(RuntimeError, MessagesPerVariant) {
  const std::pair<RuntimeError, const char*> cases[] = {
      {RuntimeError(NotInstalled{"python3", "install Python 3 and onnxruntime (pip install onnxruntime)"}),
       "required binary 'python3' was not found in PATH \u2014 install Python 3 and onnxruntime (pip install "
       "onnxruntime)"},
      {RuntimeError(InitializationFailed{"adapter not initialized"}), "model initialization failed: adapter not initialized"},
      {RuntimeError(ModelLoadFailed{"/m/x.gguf", "file not found"}), "model load failed for '/m/x.gguf': file not found"},
      {RuntimeError(InferenceFailed{"llama-cli exited non-zero: boom"}), "inference failed: llama-cli exited non-zero: boom"},
      {RuntimeError(UnsupportedConfiguration{"llama.cpp only supports GGUF models, got ONNX"}),
       "unsupported configuration: llama.cpp only supports GGUF models, got ONNX"},
      {RuntimeError(OtherRuntimeError{"plain words"}), "plain words"},
  };
  // The payload sits beside the message at the same level rather than as a link in the chain, so a
  // fresh error has no cause.
  for (const auto& [runtime_error, message] : cases) {
    EXPECT_EQ(runtime_error.message(), message);
    const Error error(runtime_error);
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.cause(), nullptr);
  }
}

TEST(RuntimeError, OtherDisplaysAsTheWrappedErrorAndKeepsItsCause) {
  const Error general = Error("inner").context("outer");
  // Conversion adds a payload to the outer level only: the payload's message is "outer", while
  // "inner" is still reached through the cause.
  const Error converted = general.as_runtime_error();
  EXPECT_EQ(converted.chain_text(), "outer: inner");
  ASSERT_NE(converted.runtime_error(), nullptr);
  ASSERT_NE(converted.runtime_error()->get_if<OtherRuntimeError>(), nullptr);
  EXPECT_EQ(converted.runtime_error()->message(), "outer");
  // A runtime error stays what it is.
  const Error typed(RuntimeError(NotInstalled{"llama-cli", "hint"}));
  // The converted temporary lives until the end of this statement, so its payload pointer must not
  // be kept for later.
  EXPECT_NE(typed.as_runtime_error().runtime_error()->get_if<NotInstalled>(), nullptr);
}

TEST(RuntimeError, FoundByTypeAnywhereInTheChain) {
  // The payload lies two levels down, so looking at the outermost level alone would miss it.
  const Error error = Error(RuntimeError(NotInstalled{"trtexec", "install TensorRT"}))
                          .context("benchmark failed")
                          .context("cartesian stage");
  const NotInstalled* found = find_in_chain<NotInstalled>(error);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->binary, "trtexec");
  // A runtime error of another variant does not match, even though the chain holds one.
  EXPECT_EQ(find_in_chain<InferenceFailed>(error), nullptr);
  EXPECT_NE(find_runtime_error(error), nullptr);
  EXPECT_EQ(find_runtime_error(Error("plain").context("outer")), nullptr);
  // A message that merely mentions the words is not the type.
  EXPECT_EQ(find_in_chain<NotInstalled>(Error("required binary 'x' was not found in PATH")), nullptr);
}

}  // namespace
}  // namespace quenrith::core
