// SPDX-License-Identifier: BSD-3-Clause
// The commands of chd, each over its parsed options; each returns the exit status.
#pragma once

#include <string>
#include <vector>

#include "cli/disc.h"

namespace cli {

struct InfoOptions {
    bool json = false;
    std::string parent;
    std::vector<std::string> images;
};

struct VerifyOptions {
    unsigned jobs = 0;  // 0: every online core
    std::string parent;
    std::vector<std::string> images;
};

struct ExtractOptions {
    unsigned jobs = 0;
    bool force = false;
    bool quiet = false;
    std::string parent;
    FormatRequest format = FormatRequest::Auto;
    bool single_bin = false;  // BIN/CUE: every track in one BIN file
    bool subcode = false;     // BIN/CUE: the subcode of tracks that have it, in .sub files
    std::string output;  // empty: beside each input
    std::vector<std::string> images;
};

struct HashOptions {
    bool json = false;
    unsigned jobs = 0;
    std::string parent;
    std::vector<std::string> images;
};

int run_info(const InfoOptions& options);
int run_verify(const VerifyOptions& options);
int run_extract(const ExtractOptions& options);
int run_hash(const HashOptions& options);

}  // namespace cli
