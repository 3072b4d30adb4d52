// SPDX-License-Identifier: BSD-3-Clause
// The JSON that info and hash print: one object for one image, an array for several.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>

namespace cli {

// Prints `documents` (an array, one object per image that could be read) for `images` images
// named on the command line: the object alone when there was one image. Keys keep the order
// they were added in, the order of the text output.
void print_json_documents(const nlohmann::ordered_json& documents, std::size_t images);

}  // namespace cli
