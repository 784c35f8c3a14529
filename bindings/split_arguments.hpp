// The arguments that split a model across machines, shared by plan, measure and optimize:
// `rpc` (a "host:port,host:port" str or a sequence of "host:port" strs), `rpc_memory` (GiB per
// server: a number for every server, or a sequence of one per server) and `local_memory` (GiB of
// this machine's; 0 keeps every layer on the servers).
#pragma once

#include <pybind11/pybind11.h>

#include "optimizer/split_machines.hpp"

namespace quenrith::bindings {

namespace py = pybind11;

// TypeError for arguments of the wrong type; RuntimeError with the parser's message for a bad
// server list; ValueError for memory caps without servers.
optimizer::SplitRequest split_arguments(const py::object& rpc, const py::object& rpc_memory,
                                        const py::object& local_memory);

}  // namespace quenrith::bindings
