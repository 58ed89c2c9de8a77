#pragma once

// A stand-in for the process environment in the in-process tests.

#include <map>
#include <string>
#include <vector>

namespace qvtest {

// The environment seam takes a plain function pointer, so the fake keeps
// its state in statics that each test resets. Records every name asked for.
struct FakeEnv {
  static inline std::map<std::string, std::string> values;
  static inline std::vector<std::string> asked;

  static const char* lookup(const char* name) {
    asked.emplace_back(name);
    const auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  }
  static void reset(std::map<std::string, std::string> with = {}) {
    values = std::move(with);
    asked.clear();
  }
};

}  // namespace qvtest
