#pragma once
// Small lock-holding containers for the engine's shared state: a value behind a reader-writer
// lock, and a map behind one. Each operation takes its lock for the duration of the call only, so
// no caller can hold two of them by accident; callbacks run under the lock and must not block.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace tarnwick::engine {

template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Swaps in `value` and returns the old one (destroyed by the caller, outside the lock).
  T replace(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    return value;
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Keyed map of shared records. Values are handles (shared_ptr): a reader copies the handle out
// and works on the record without the map's lock.
template <class K, class V>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Inserts or replaces; returns the replaced value, if any.
  std::optional<V> insert(K key, V value) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = map_.try_emplace(std::move(key), value);
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  std::optional<V> get(const K& key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    std::shared_lock lock(mutex_);
    return map_.contains(key);
  }
  std::optional<V> remove(const K& key) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  // Runs `f` on the entry while it is read-locked; nullopt when absent.
  template <class F>
  auto with_entry(const K& key, F&& f) const
      -> std::optional<decltype(std::forward<F>(f)(std::declval<const V&>()))> {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return std::forward<F>(f)(it->second);
  }
  std::vector<K> keys() const {
    std::shared_lock lock(mutex_);
    std::vector<K> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }
  std::vector<std::pair<K, V>> entries() const {
    std::shared_lock lock(mutex_);
    return {map_.begin(), map_.end()};
  }
  // Removes every entry `pred(key, value)` selects and returns them.
  template <class Pred>
  std::vector<std::pair<K, V>> remove_if(Pred&& pred) {
    std::unique_lock lock(mutex_);
    std::vector<std::pair<K, V>> out;
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first, it->second)) {
        out.emplace_back(it->first, std::move(it->second));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<K, V> map_;
};

}  // namespace tarnwick::engine
