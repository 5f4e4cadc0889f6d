// Environment variables changed for one test and restored, in reverse order,
// when the object goes out of scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets name to value, or unsets it when value is null.
  ScopedEnv(const std::string& name, const char* value) {
    if (value != nullptr) {
      set(name, value);
    } else {
      unset(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrel::testing
