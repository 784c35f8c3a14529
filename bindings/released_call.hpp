// Running a core call without the interpreter lock, so that it neither blocks other Python
// threads nor ignores Ctrl-C.
//
// `call_released(work)` runs `work` on a thread of its own while the calling thread gives up the
// interpreter lock: other Python threads run meanwhile, and calls from several threads proceed
// at once. `work` must not touch Python. The calling thread waits in slices of
// kSignalCheckInterval, taking the lock back each time just long enough to let Python run its
// signal handlers. When one raises (KeyboardInterrupt for Ctrl-C), the call's own stop token
// (platform/stop.hpp) is stopped: the process runner kills the running tools' process groups,
// `work` winds down, its thread is joined, and the handler's exception propagates as
// py::error_already_set. Python runs signal handlers on its main thread only, so a call made on
// another thread runs to its end. Nothing outlives the call. Must be called with the lock held.
//
// The work runs on another thread rather than on the caller's because checking for signals
// needs the interpreter, which the core knows nothing of; the waiting thread is the one place
// that holds both.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/stop.hpp"

namespace quenrith::bindings {

inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

template <typename Work>
std::invoke_result_t<Work&> call_released(Work&& work) {
  using Value = std::invoke_result_t<Work&>;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr fault;
  std::stop_source stop;
  bool interrupted = false;

  PyThreadState* saved = PyEval_SaveThread();
  std::thread worker;
  try {
    worker = std::thread([&] {
      const platform::ScopedStopToken scope(stop.get_token());
      std::optional<Value> result;
      std::exception_ptr caught;
      try {
        result.emplace(work());
      } catch (...) {
        caught = std::current_exception();
      }
      const std::lock_guard guard(mutex);
      value = std::move(result);
      fault = caught;
      done = true;
      finished.notify_one();
    });
  } catch (...) {
    PyEval_RestoreThread(saved);
    throw;
  }
  {
    std::unique_lock lock(mutex);
    while (!finished.wait_for(lock, kSignalCheckInterval, [&] { return done; })) {
      if (interrupted) continue;  // stopping: only the worker's end is awaited now
      lock.unlock();
      PyEval_RestoreThread(saved);
      const bool raised = PyErr_CheckSignals() != 0;  // the exception stays set for the end
      saved = PyEval_SaveThread();
      lock.lock();
      if (raised) {
        interrupted = true;
        stop.request_stop();
      }
    }
  }
  worker.join();
  PyEval_RestoreThread(saved);

  if (interrupted) throw pybind11::error_already_set();
  if (fault) std::rethrow_exception(fault);
  return std::move(*value);
}

}  // namespace quenrith::bindings
