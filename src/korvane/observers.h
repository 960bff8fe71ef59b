// Several change observers behind the store's one: the store shows every
// change to a single ChangeObserver (Store::setObserver), and ObserverChain
// passes each call on to every observer added to it.
//
// To add one: make it a ChangeObserver and add() it to the chain that
// start-up installed on the store, before serving begins. The chain calls
// prepare() in the order the observers were added and committed() in the
// reverse order, like nested scopes, so the observer added last sees the
// file write alone between its two calls (the ops metrics time saves that
// way and are added last).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "korvane/change.h"

namespace korvane {

class ObserverChain final : public ChangeObserver {
 public:
  void add(std::shared_ptr<ChangeObserver> o);

  // Each observer's prepare() in order. When one refuses, those before it
  // get committed() with its error (in reverse), the rest are not called,
  // and the error is returned: the store then writes nothing.
  Result<void> prepare(std::span<const Change> changes) override;
  // Each observer's beforeRename() in order, up to the first that refuses,
  // whose error is returned (the store then tells every one of them in
  // committed()).
  Result<void> beforeRename() override;
  // Each observer's committed(), last added first.
  void committed(std::span<const Change> changes, const Result<void>& saved) override;

 private:
  std::mutex mu_;  // guards the list; the store's lock orders the calls
  std::vector<std::shared_ptr<ChangeObserver>> observers_;
};

}  // namespace korvane
