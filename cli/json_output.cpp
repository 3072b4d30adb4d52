// SPDX-License-Identifier: BSD-3-Clause
#include "cli/json_output.h"

#include <iostream>

namespace cli {

void print_json_documents(const nlohmann::json& documents, std::size_t images) {
    if (images == 1) {
        if (!documents.empty()) std::cout << documents.front().dump(2) << '\n';
    } else {
        std::cout << documents.dump(2) << '\n';
    }
}

}  // namespace cli
