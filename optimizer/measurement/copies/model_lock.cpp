/*
 * Takes a per-model file lock under the cache directory, telling the sink when it has to wait.
 */
#include "optimizer/measurement/copies/model_lock.hpp"

#include <fmt/format.h>

#include "platform/state_files.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {

core::Result<platform::FileLock> lock_model(const std::string& key, const core::Edition& edition, core::LineSink& sink) {
  const auto cache = platform::cache_directory();
  if (!cache) return platform::FileLock();
  auto lock = platform::lock_file(*cache / "locks" / (key + ".lock"), [&] {
    sink.line(fmt::format("{}Waiting: another call is measuring this model; it goes on when that one ends",
                          edition.log_prefix()));
  });
  // Asked before the general failure, so that a wait ended by a stop request comes back as an
  // interruption rather than as a lock error.
  if (!lock && platform::stop_requested()) return platform::interrupted();
  if (!lock) return core::fail(lock.error().context("lock the model's cache"));
  return lock;
}

}  // namespace quenrith::optimizer
