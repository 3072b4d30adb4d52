// SPDX-License-Identifier: BSD-3-Clause
// A temporary file for the unit tests that open images by path, and the count of open
// descriptors with which they check that nothing is left open.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/image_builder.h"

namespace testimg {

// A temporary file holding `bytes`, removed at the end of the test.
struct TempFile {
    std::string path;
    explicit TempFile(const Bytes& bytes) {
        char name[] = "/tmp/chd_unit_testXXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
        write_file(path, bytes);
    }
    ~TempFile() { std::remove(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

// The descriptors of this process that are open (below 1024).
inline int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++count;
    return count;
}

}  // namespace testimg
