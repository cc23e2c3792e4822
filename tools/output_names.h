// The names of a conversion's outputs: page N of a file goes to OUTPUT with
// "-N" before its extension, and within one run every name is claimed once,
// by one input's page, so that no two inputs write the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tjtool {

// OUTPUT for page 1, OUTPUT with "-N" before its extension for page N;
// standard output ("-") for every page.
std::string PageFileName(const std::string& output, uint32_t page);

// The output names of a run and who holds each. Thread-safe.
class OutputClaims {
public:
    // Claims `path` for page `page` of `input`, the run's claimant number
    // `claimant` (two claimants may name the same input). "" when the name
    // is the claimant's (now or from before), else who holds it, in words:
    // "INPUT" or "INPUT (page N)".
    std::string Claim(const std::string& path, size_t claimant, const std::string& input,
                      uint32_t page);

private:
    struct Holder {
        size_t claimant;
        std::string input;
        uint32_t page;
    };
    std::mutex lock_;
    std::map<std::string, Holder> holders_;
};

} // namespace tjtool
