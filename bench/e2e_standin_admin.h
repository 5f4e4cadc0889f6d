// The stand-in print service's admin endpoints, as the end-to-end benchmark
// uses them: pairing codes, jobs, and the reports the service received.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tavrel::bench {

// The stand-in's admin endpoints over HTTPS, trusting caFile.
class StandInAdmin {
 public:
  StandInAdmin(std::string baseURL, std::string caFile)
      : base_(std::move(baseURL)), ca_(std::move(caFile)) {}
  // POST path with body; the answer's body, or nullopt with *error set when
  // the status is not 200.
  std::optional<std::string> post(const std::string& pathAndQuery, const std::string& body,
                                  std::string* error) const;
  std::optional<std::string> get(const std::string& pathAndQuery, std::string* error) const;

 private:
  std::optional<std::string> call(bool post, const std::string& pathAndQuery,
                                  const std::string& body, std::string* error) const;
  std::string base_;
  std::string ca_;
};

}  // namespace tavrel::bench
