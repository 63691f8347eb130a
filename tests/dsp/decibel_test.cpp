/*
 * Checks the conversion between linear values and decibels in single and double precision,
 * including the finite floor returned for inputs that have no logarithm.
 */
#include "dsp/analysis/decibel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(Decibel, ZeroAndNegativeGiveTheFloorOfEachPrecision)
{
    EXPECT_EQ(dsp::ValueToDb(0.0), -6140.0);
    EXPECT_EQ(dsp::ValueToDb(-1.0), -6140.0);
    EXPECT_EQ(dsp::ValueToDb(0.0f), -740.0f);
    EXPECT_EQ(dsp::ValueToDb(-0.5f), -740.0f);
    EXPECT_EQ(dsp::min_Db_value, -6140.0);
}

TEST(Decibel, ConvertsBothWays)
{
    EXPECT_EQ(dsp::ValueToDb(1.0), 0.0);
    EXPECT_EQ(dsp::ValueToDb(1.0f), 0.0f);
    EXPECT_EQ(dsp::ValueToDb(0.1), -20.0);
    EXPECT_EQ(dsp::DbToValue(0.0), 1.0);
    EXPECT_EQ(dsp::DbToValue(0.0f), 1.0f);
    EXPECT_NEAR(dsp::DbToValue(-6.0), 0.501187, 1e-6);
    // Exact equality fixes the formula, not just the value.
    EXPECT_EQ(dsp::DbToValue(-6.0), std::pow(10.0, 0.05 * -6.0));
    // The float form takes its exponent in single precision.
    EXPECT_EQ(dsp::DbToValue(-45.0f),
              static_cast<float>(std::pow(10.0, static_cast<double>(-45.0f * 0.05f))));
    // -45 * 0.05 = -2.25, and 10^-2.25 is about 0.005623.
    EXPECT_NEAR(dsp::DbToValue(-45.0f), 0.005623f, 1e-6f);
}
