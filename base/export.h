// SPDX-License-Identifier: BSD-3-Clause
// Marks the operations and tables that the shared library exports. Everything else in it is
// hidden: the library is built with hidden visibility by default.
#pragma once

#if defined(CHD_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define CHD_API __attribute__((visibility("default")))
#else
#define CHD_API
#endif
