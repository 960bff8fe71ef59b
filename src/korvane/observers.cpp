/*
 * Fans one store change out to a list of observers under one mutex and unwinds a refused prepare()
 * round itself.
 */
#include "korvane/observers.h"

#include <utility>

namespace korvane {

void ObserverChain::add(std::shared_ptr<ChangeObserver> o) {
  if (!o) return;
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(o));
}

Result<void> ObserverChain::prepare(std::span<const Change> changes) {
  // Held while the observers run, so one that called add() from inside would deadlock.
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < observers_.size(); ++i) {
    auto r = observers_[i]->prepare(changes);
    if (r) continue;
    const Result<void> refused = lib::fail(r.error());
    // Starts below the refusing observer: with i = 2 it tells 1, then 0.
    for (size_t j = i; j-- > 0;) observers_[j]->committed(changes, refused);
    return r;
  }
  return {};
}

Result<void> ObserverChain::beforeRename() {
  std::lock_guard lock(mu_);
  for (const auto& o : observers_) {
    if (auto r = o->beforeRename(); !r) return r;
  }
  return {};
}

void ObserverChain::committed(std::span<const Change> changes, const Result<void>& saved) {
  std::lock_guard lock(mu_);
  for (size_t j = observers_.size(); j-- > 0;) observers_[j]->committed(changes, saved);
}

}  // namespace korvane
