// Fatal assertions for test coroutines, where gtest's ASSERT_* cannot return.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                             \
    if (!(cond)) {                                       \
        ADD_FAILURE() << "expected true: " #cond;        \
        co_return;                                       \
    }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
