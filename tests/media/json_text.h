#pragma once

#include "common/json/json_value.h"

#include <gtest/gtest.h>

// A JSON value from its text; a test with a broken text fails.
inline JSON::Value ParseJson(const wchar_t* text)
{
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text;
    return value;
}
