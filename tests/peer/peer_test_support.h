// Helpers the peer record tests share.
#pragma once

#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace peer_test {

// The JSON tree of a text the test expects to be valid.
inline JSON::Value Parse(const std::wstring& text)
{
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text;
    return value;
}

}  // namespace peer_test
