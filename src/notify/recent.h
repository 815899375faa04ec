// A map from text keys that keeps at most a fixed number of entries, pushing out the one
// stored or replaced longest ago: what a phone may make the desktop remember stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace olvane::notify::detail {

template <class V>
class Recent {
 public:
  explicit Recent(std::size_t capacity) : capacity_(capacity) {}

  V* find(const std::string& key) {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second.value;
  }
  const V* find(const std::string& key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second.value;
  }

  // Stores `value` under `key` as the newest entry; returns the entry pushed out to make
  // room, if any.
  std::optional<std::pair<std::string, V>> put(const std::string& key, V value) {
    if (auto it = items_.find(key); it != items_.end()) {
      order_.erase(it->second.age);
      it->second.value = std::move(value);
      it->second.age = next_;
    } else {
      items_.emplace(key, Item{std::move(value), next_});
    }
    order_.emplace(next_++, key);
    if (items_.size() <= capacity_) return std::nullopt;
    auto oldest = order_.begin();
    auto node = items_.extract(oldest->second);
    order_.erase(oldest);
    return std::pair(std::move(node.key()), std::move(node.mapped().value));
  }

  // Removes the entry and returns its value.
  std::optional<V> take(const std::string& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    order_.erase(it->second.age);
    V value = std::move(it->second.value);
    items_.erase(it);
    return value;
  }

  std::size_t size() const { return items_.size(); }

  // Calls `f(key, value)` for each entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, item] : items_) f(key, item.value);
  }

 private:
  struct Item {
    V value;
    std::uint64_t age;
  };
  std::size_t capacity_;
  std::unordered_map<std::string, Item> items_;
  std::map<std::uint64_t, std::string> order_;  // age → key, oldest first
  std::uint64_t next_ = 0;
};

}  // namespace olvane::notify::detail
