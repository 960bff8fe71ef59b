// More than one ChangeObserver on one store: the store takes one observer,
// and FanOutObserver passes each call on to several.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "korvane/change.h"

namespace korvane {

// Shows every change to each observer in turn, in the order given. When one
// refuses a save in prepare(), those before it (which accepted it) are told
// the save failed, through committed() with that error, and the refusal is
// passed on; those after it see nothing of that save.
class FanOutObserver final : public ChangeObserver {
 public:
  explicit FanOutObserver(std::vector<std::shared_ptr<ChangeObserver>> all) : all_(std::move(all)) {}
  Result<void> prepare(std::span<const Change> changes) override;
  void committed(std::span<const Change> changes, const Result<void>& saved) override;

 private:
  std::vector<std::shared_ptr<ChangeObserver>> all_;
};

// The observers given, as one for Store::setObserver: null ones left out;
// null when none is left, that one itself when one is.
std::shared_ptr<ChangeObserver> combineObservers(std::vector<std::shared_ptr<ChangeObserver>> all);

}  // namespace korvane
