// The shell's store of managed values, keyed by type. Thread-safe. Values live until the process
// ends (it ends by immediate exit, so they are never released in practice).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace vestrion {

class ManagedStore {
 public:
  // Registers value under its type. Returns false, and keeps the registered one, when a value of
  // that type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of type T, or nullptr.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vestrion
