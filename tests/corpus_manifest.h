// The shared corpus's MANIFEST.tsv: one line per file after a header line,
// tab-separated: file, repository, path in it, commit, size, features.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tjtest {

struct ManifestEntry {
    std::string file;     // relative to the corpus folder
    std::string features; // e.g. "TIFF; comp=jpeg; pages=2"
};

// The entries of the manifest under `root`; empty when there is none.
inline std::vector<ManifestEntry> ReadManifest(const std::string& root) {
    std::vector<ManifestEntry> entries;
    std::ifstream manifest(root + "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line); // header
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        ManifestEntry e;
        std::string skipped;
        std::getline(fields, e.file, '\t');
        for (int column = 1; column < 5; ++column) std::getline(fields, skipped, '\t');
        std::getline(fields, e.features, '\t');
        entries.push_back(std::move(e));
    }
    return entries;
}

} // namespace tjtest
