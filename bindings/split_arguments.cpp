/*
 * Builds one SplitRequest from three optional Python arguments. The server list is parsed first
 * because both memory arguments are refused when it is empty, and a single rpc_memory number is
 * repeated once per parsed server.
 */
#include "bindings/split_arguments.hpp"

#include <string>

#include "bindings/call_arguments.hpp"
#include "bindings/error_mapping.hpp"

namespace quenrith::bindings {

optimizer::SplitRequest split_arguments(const py::object& rpc, const py::object& rpc_memory,
                                        const py::object& local_memory) {
  optimizer::SplitRequest request;
  std::string list;
  if (rpc && !rpc.is_none()) {
    // str is tested before sequence because a Python str is a sequence too and would be taken
    // apart into characters.
    if (py::isinstance<py::str>(rpc)) {
      list = str_argument(rpc, "rpc");
    } else if (py::isinstance<py::sequence>(rpc)) {
      for (const py::handle entry : rpc) {
        // Both forms end as one text for the same parser: ["a:1", "b:2"] becomes "a:1,b:2".
        if (!list.empty()) list += ",";
        list += str_argument(py::reinterpret_borrow<py::object>(entry), "rpc");
      }
    } else {
      raise_wrong_type(rpc, "rpc", "str or a sequence of str");
    }
    request.servers = value_or_raise(hardware::parse_rpc_endpoints(list));
  }
  if (rpc_memory && !rpc_memory.is_none()) {
    if (request.servers.empty()) throw py::value_error("rpc_memory needs servers to split across (rpc)");
    if (py::isinstance<py::sequence>(rpc_memory) && !py::isinstance<py::str>(rpc_memory)) {
      for (const py::handle entry : rpc_memory) {
        const auto cap = optional_float_argument(py::reinterpret_borrow<py::object>(entry), "rpc_memory");
        if (!cap) raise_wrong_type(entry, "rpc_memory", "float");
        request.server_memory_gib.push_back(*cap);
      }
    } else {
      const auto each = optional_float_argument(rpc_memory, "rpc_memory");
      // With three servers, 8.0 becomes {8.0, 8.0, 8.0}.
      request.server_memory_gib.assign(request.servers.size(), *each);
    }
  }
  // Tests for absence, not truth, so a local_memory of 0 still counts as given.
  if (local_memory && !local_memory.is_none()) {
    if (request.servers.empty()) throw py::value_error("local_memory needs servers to split across (rpc)");
    request.local_memory_gib = optional_float_argument(local_memory, "local_memory");
  }
  return request;
}

}  // namespace quenrith::bindings
