// The shell's store of managed values, keyed by type. Thread-safe. Values live until the process
// ends (it ends by immediate exit, so they are never released in practice).
#pragma once

#include <map>
#include <memory>
#include <typeindex>

#include "base/mutex.h"

namespace vestrion {

class ManagedStore {
 public:
  // Registers value under its type. Returns false, and keeps the registered one, when a value of
  // that type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    MutexLock lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of type T; one made with T's default constructor and registered at the
  // first call when there is none. Of two threads that get here at once, the first one's stays.
  // T's constructor runs under the store's lock, so it must not use the store.
  template <class T>
  T& get_or_make() {
    MutexLock lock(mu_);
    auto [it, made] = values_.try_emplace(std::type_index(typeid(T)));
    if (made) it->second = std::make_shared<T>();
    return *static_cast<T*>(it->second.get());
  }

  // The registered value of type T, or nullptr.
  template <class T>
  T* try_get() const {
    MutexLock lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable Mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_ GUARDED_BY(mu_);
};

}  // namespace vestrion
