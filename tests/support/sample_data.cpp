// SPDX-License-Identifier: BSD-3-Clause
// Deterministic sample contents for codec tests (see sample_data.h). The generator is a small
// xorshift so that the bytes are the same on every machine and every run.
#include "support/sample_data.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/image_builder.h"


namespace testimg {

namespace {

constexpr const char* LICENSE_PATH = "/usr/share/common-licenses/GPL-3";

constexpr const char* WORDS[] = {"sector ", "track ",   "frame ",  "the ",    "of ",
                                 "data ",   "hunk ",    "image ",  "mode ",   "subcode ",
                                 "parity ", "\n",       "disc ",   "audio ",  "lead-in "};

}  // namespace

Bytes mixed_sample(std::size_t length, std::uint32_t seed) {
    Xorshift random{seed * 2654435761u + 1};
    Bytes out;
    out.reserve(length);
    while (out.size() < length) {
        switch (random.below(4)) {
            case 0: {  // a few words of text
                for (std::uint32_t n = 1 + random.below(12); n > 0; --n) {
                    const char* word = WORDS[random.below(std::size(WORDS))];
                    for (const char* c = word; *c != '\0'; ++c) {
                        out.push_back(static_cast<std::uint8_t>(*c));
                    }
                }
                break;
            }
            case 1: {  // a decimal number
                std::uint32_t number = random.next();
                do {
                    out.push_back(static_cast<std::uint8_t>('0' + number % 10));
                    number /= 10;
                } while (number != 0);
                out.push_back(' ');
                break;
            }
            case 2: {  // random binary bytes
                for (std::uint32_t n = 1 + random.below(64); n > 0; --n) {
                    out.push_back(static_cast<std::uint8_t>(random.next() >> 24));
                }
                break;
            }
            default: {  // a repeat of earlier output, or a run of one byte at the start
                const std::uint32_t count = 3 + random.below(120);
                if (out.empty()) {
                    out.insert(out.end(), count, std::uint8_t{0});
                    break;
                }
                const std::size_t from = random.below(static_cast<std::uint32_t>(out.size()));
                for (std::uint32_t n = 0; n < count; ++n) {
                    const std::uint8_t byte = out[from + n];  // may be one this loop appended
                    out.push_back(byte);
                }
                break;
            }
        }
    }
    out.resize(length);
    return out;
}

Bytes license_sample(std::size_t length) {
    const Bytes text = read_file(LICENSE_PATH);
    if (text.empty()) {
        throw std::runtime_error(std::string(LICENSE_PATH) + " is empty");
    }
    Bytes out;
    out.reserve(length);
    while (out.size() < length) {
        out.insert(out.end(), text.begin(),
                   text.begin() + static_cast<std::ptrdiff_t>(
                                      std::min(text.size(), length - out.size())));
    }
    return out;
}

}  // namespace testimg
