/*
 * Throws opus::ErrorException with several codes, catches it as std::exception, and checks that
 * the code survives and what() equals the text of opus_strerror.
 */
#include "codecs/opus/opus_error.h"

#include <gtest/gtest.h>

#include <opus.h>

#include <string>

TEST(OpusErrorException, CarriesTheCodeAndTheLibrarysText)
{
    // -1234 is no libopus error code, so the library's text for unknown codes is covered too.
    for (int code : {OPUS_BAD_ARG, OPUS_ALLOC_FAIL, OPUS_INVALID_PACKET, -1234}) {
        try {
            throw opus::ErrorException(code);
        } catch (const std::exception& e) {
            const auto* error = dynamic_cast<const opus::ErrorException*>(&e);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->GetErrorCode(), code);
            EXPECT_EQ(std::string(e.what()), opus_strerror(code));
        }
    }
    EXPECT_EQ(std::string(opus::ErrorException(OPUS_BAD_ARG).what()), "invalid argument");
}
