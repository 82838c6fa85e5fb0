#pragma once
// A plain record field with its getter and setter: `BC_PROPERTY(std::optional<std::string>,
// sdkName, setSdkName)` declares `sdkName()`, `setSdkName(value)` and the member `sdkName_`.
// Strings are held by value, so a set always copies, as the records' fields are defined.

#include <utility>

#define BC_PROPERTY(Type, name, setter)                   \
 public:                                                  \
  const Type& name() const { return name##_; }            \
  void setter(Type value) { name##_ = std::move(value); } \
                                                          \
 private:                                                 \
  Type name##_ {}
