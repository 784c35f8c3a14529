// The module function `quality` (current edition only): how far each quantised copy of a GGUF
// model strays from the model, measured with llama-perplexity.
//
// Converts the arguments, runs the optimiser's `quality` (optimizer/quality.hpp) with the
// interpreter lock released, and returns the report as plain Python data. Errors become
// RuntimeError with their cause chain.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"

namespace quenrith::bindings {

void add_quality(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
