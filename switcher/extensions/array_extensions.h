#pragma once
// Conveniences over arrays (the array extension), as templates over std::vector. Elements are
// shared pointers or values; "identical" compares addresses of pointed-to objects, "equal"
// compares with ==.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace array_ext {

template <typename T>
std::vector<T> arrayByReplacingObjectAtIndex(const std::vector<T>& a, int32_t index, T object) {
  std::vector<T> out = a;
  if (index >= 0 && static_cast<size_t>(index) < out.size()) out[index] = std::move(object);
  return out;
}

template <typename T>
std::vector<std::shared_ptr<T>> arrayByRemovingObjectIdenticalTo(const std::vector<std::shared_ptr<T>>& a,
                                                                 const std::shared_ptr<T>& object) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& e : a)
    if (e.get() != object.get()) out.push_back(e);
  return out;
}

template <typename T>
std::vector<T> arrayByRemovingObject(const std::vector<T>& a, const T& object) {
  std::vector<T> out;
  for (const auto& e : a)
    if (!(e == object)) out.push_back(e);
  return out;
}

// The receiver when it holds no duplicates; otherwise the distinct elements in the set's order.
template <typename T>
std::vector<T> arrayByRemovingDuplicates(const std::vector<T>& a) {
  std::set<T> distinct(a.begin(), a.end());
  if (distinct.size() == a.size()) return a;
  return std::vector<T>(distinct.begin(), distinct.end());
}

template <typename T>
bool validInsertIndex(const std::vector<T>& a, int64_t index) {
  return index >= 0 && static_cast<uint64_t>(index) <= a.size();
}

template <typename T>
bool validIndex(const std::vector<T>& a, uint64_t index) {
  return index < a.size();
}

// The element there, or none past the end.
template <typename T>
std::optional<T> safeObjectAtIndex(const std::vector<T>& a, uint64_t index) {
  if (!validIndex(a, index)) return std::nullopt;
  return a[index];
}

template <typename T>
std::vector<T> arrayByAddingObjectToFront(const std::vector<T>& a, std::optional<T> object) {
  if (!object) return a;
  std::vector<T> out;
  out.reserve(a.size() + 1);
  out.push_back(std::move(*object));
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

template <typename T>
std::vector<T> reversedArray(const std::vector<T>& a) {
  return std::vector<T>(a.rbegin(), a.rend());
}

// The non-empty results of applying f to each element, in order.
template <typename T, typename F>
auto arrayByPerformingSelector(const std::vector<T>& a, F f) {
  using R = typename std::invoke_result_t<F, const T&>::value_type;
  std::vector<R> out;
  for (const auto& e : a)
    if (auto r = f(e)) out.push_back(std::move(*r));
  return out;
}

// Adjusts a drag-and-drop move of one row: source s, destination d, selection x, all indices
// before the move. Answers false (and changes nothing) when the row does not move.
bool moveSource(uint64_t& source, uint64_t& dest, uint64_t& selection);

}  // namespace array_ext
