#pragma once
// "--name value" and "--flag" arguments of the whisper-run commands.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace whisper_run {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Args {
  public:
    // Throws UsageError for a name not in values or flags, or a value missing.
    Args(const std::vector<std::string>& args, const std::set<std::string>& values,
         const std::set<std::string>& flags = {});
    bool has(const std::string& name) const { return values_.count(name) || flags_.count(name); }
    std::string get(const std::string& name, const std::string& fallback = "") const;
    std::string required(const std::string& name) const;
    int get_int(const std::string& name, int fallback) const;

  private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

}  // namespace whisper_run
