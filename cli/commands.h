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
    std::string output;  // empty: beside each input
    std::vector<std::string> images;
};

int run_info(const InfoOptions& options);
int run_verify(const VerifyOptions& options);
int run_extract(const ExtractOptions& options);

}  // namespace cli
