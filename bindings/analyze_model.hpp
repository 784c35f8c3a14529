// The module function `analyze_model`: a model file's description as a dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"
#include "model-ir/model_ir.hpp"

namespace quenrith::bindings {

// The description as a dict, keys in field order: twelve in the current edition, five in the
// earlier one.
pybind11::dict model_ir_to_dict(const model_ir::ModelIR& model, const core::Edition& edition);

void add_analyze_model(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
