// SPDX-License-Identifier: BSD-3-Clause
#include "cli/json_output.h"

#include <iostream>

namespace cli {

namespace {

// Paths and the words of a track entry are bytes, which JSON cannot hold unless they are UTF-8:
// a byte that is not is written as U+FFFD rather than ending the program.
std::string text_of(const nlohmann::ordered_json& document) {
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void print_json_documents(const nlohmann::ordered_json& documents, std::size_t images) {
    if (images == 1) {
        if (!documents.empty()) std::cout << text_of(documents.front()) << '\n';
    } else {
        std::cout << text_of(documents) << '\n';
    }
}

}  // namespace cli
