// Page output names and the claims on them.
#include "output_names.h"

namespace tjtool {

// Derives page names by text alone and keeps the first claimant of each name in a map under a
// lock; names are compared as exact strings.
std::string PageFileName(const std::string& output, uint32_t page) {
    if (page <= 1 || output == "-") return output;
    const size_t slash = output.find_last_of('/');
    const size_t dot = output.find_last_of('.');
    const std::string suffix = "-" + std::to_string(page);
    // A dot in a directory or at the start of the file name begins no extension: "out.d/scan"
    // gives "out.d/scan-2", ".png" gives ".png-2", but "a.png" gives "a-2.png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return output + suffix;
    return output.substr(0, dot) + suffix + output.substr(dot);
}

std::string OutputClaims::Claim(const std::string& path, size_t claimant, const std::string& input,
                                uint32_t page) {
    const std::lock_guard<std::mutex> guard(lock_);
    // An existing entry stays unchanged, so the first holder, with its page, is the one reported
    // to later claimants.
    const auto [at, fresh] = holders_.try_emplace(path, Holder{claimant, input, page});
    if (fresh || at->second.claimant == claimant) return "";
    const Holder& h = at->second;
    return h.page <= 1 ? h.input : h.input + " (page " + std::to_string(h.page) + ")";
}

} // namespace tjtool
