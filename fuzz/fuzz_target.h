// SPDX-License-Identifier: BSD-3-Clause
// The entry point every fuzz target defines, in the shape libFuzzer calls it. The same target
// links either with libFuzzer (a clang build with CHD_FUZZ=ON) or with replay_main.cpp, which
// runs it over files given on the command line, so that the regression inputs replay in every
// ordinary build.
//
// A target returns 0 for every input. It aborts (through FUZZ_CHECK) only when the library
// broke one of its own promises; a refusal with an error code is the expected answer to
// malformed bytes and never a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A broken promise of the library: report it and stop, so that libFuzzer saves the input as a
// crash and the replay run fails.
#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)
