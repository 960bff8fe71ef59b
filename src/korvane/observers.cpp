#include "korvane/observers.h"

#include <algorithm>

namespace korvane {

Result<void> FanOutObserver::prepare(std::span<const Change> changes) {
  for (size_t i = 0; i < all_.size(); ++i) {
    auto r = all_[i]->prepare(changes);
    if (r) continue;
    for (size_t j = 0; j < i; ++j) all_[j]->committed(changes, r);
    return r;
  }
  return {};
}

void FanOutObserver::committed(std::span<const Change> changes, const Result<void>& saved) {
  for (const auto& o : all_) o->committed(changes, saved);
}

std::shared_ptr<ChangeObserver> combineObservers(std::vector<std::shared_ptr<ChangeObserver>> all) {
  std::erase(all, nullptr);
  if (all.empty()) return nullptr;
  if (all.size() == 1) return all.front();
  return std::make_shared<FanOutObserver>(std::move(all));
}

}  // namespace korvane
