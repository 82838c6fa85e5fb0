#pragma once
// A dictionary that enumerates its keys in the order they were first inserted, for JSON objects
// whose keys must come out in a fixed order. Re-setting a key keeps its first position; single
// keys cannot be removed. Not thread-safe: one thread builds and reads each one.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

template <typename Value>
class BCOrderedDictionary {
 public:
  BCOrderedDictionary() = default;
  explicit BCOrderedDictionary(std::size_t capacity) { order_.reserve(capacity); }

  void setObject(Value value, const std::string& key) {
    auto [it, inserted] = dictionary_.try_emplace(key, std::move(value));
    if (inserted) {
      order_.push_back(key);
    } else {
      it->second = std::move(value);
    }
  }

  // The entry's value, or nullptr.
  const Value* objectForKey(const std::string& key) const {
    auto it = dictionary_.find(key);
    return it == dictionary_.end() ? nullptr : &it->second;
  }

  std::size_t count() const { return dictionary_.size(); }

  // The keys in insertion order (what keyEnumerator walks).
  const std::vector<std::string>& keys() const { return order_; }

  void removeAllObjects() {
    dictionary_.clear();
    order_.clear();
  }

  // Calls fn(key, value) for every entry in insertion order.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (const auto& key : order_) fn(key, dictionary_.at(key));
  }

  // Equal only with equal entries and an equal key order.
  bool isEqualToDictionary(const BCOrderedDictionary& other) const {
    return order_ == other.order_ && dictionary_ == other.dictionary_;
  }
  bool operator==(const BCOrderedDictionary& other) const { return isEqualToDictionary(other); }

  // A copy is a full, independent copy of both entries and order (mutableCopy).
  BCOrderedDictionary mutableCopy() const { return *this; }

 private:
  std::map<std::string, Value> dictionary_;
  std::vector<std::string> order_;
};
