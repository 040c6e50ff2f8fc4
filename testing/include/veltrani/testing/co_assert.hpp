// Fatal assertions for test bodies that are coroutines (gtest's ASSERT_*
// expands to `return`, which a coroutine cannot use).
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                                 \
    do {                                                     \
        if (!(cond)) {                                       \
            ADD_FAILURE() << "expected true: " #cond;        \
            co_return;                                       \
        }                                                    \
    } while (0)

#define CO_ASSERT_FALSE(cond)                                \
    do {                                                     \
        if (cond) {                                          \
            ADD_FAILURE() << "expected false: " #cond;       \
            co_return;                                       \
        }                                                    \
    } while (0)
