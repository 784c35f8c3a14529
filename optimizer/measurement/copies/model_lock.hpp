// The lock of one model in the cache: held by every call that makes its quantised copies or
// times it, so that two calls on one model (in two processes or two threads) make each copy
// once and never time beside each other.
//
// The lock is an advisory file lock (file_lock.hpp) on {home}/.brimlow/cache/locks/{key}.lock,
// the key being the model's cache key. The kernel lets go of it when its holder ends, however
// it ends. A second call says it is waiting, once, and waits (a stop request ends the wait).
#pragma once

#include <string>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "platform/file_lock.hpp"

namespace quenrith::optimizer {

// Holds the lock of the model with cache key `key`; a lock that holds nothing when there is no
// home for the cache. Errors: the lock file cannot be made or locked; "interrupted".
core::Result<platform::FileLock> lock_model(const std::string& key, const core::Edition& edition, core::LineSink& sink);

}  // namespace quenrith::optimizer
