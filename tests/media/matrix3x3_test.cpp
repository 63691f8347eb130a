/*
 * Checks 3x3 matrix and column arithmetic on small integer matrices whose results can be worked by
 * hand. Values are laid out row by row, so index 3 starts the second row. The inverse is checked
 * twice, against known entries and by multiplying back to the identity.
 */
#include "media/buffers/matrix3x3.h"

#include <gtest/gtest.h>

namespace {

math::Matrix3x3 Make(std::array<double, 9> values)
{
    math::Matrix3x3 m;
    m.m = values;
    return m;
}

TEST(Matrix3x3, InvertsAndMultipliesBackToIdentity)
{
    // The determinant is 1*(0-24) - 2*(0-20) + 3*(0-5) = 1, so the inverse has whole-number
    // entries.
    const auto a = Make({1, 2, 3, 0, 1, 4, 5, 6, 0});
    EXPECT_DOUBLE_EQ(a.Determinant(), 1.0);
    math::Matrix3x3 inv;
    ASSERT_TRUE(inv.Invert(a));
    EXPECT_EQ(inv.m, Make({-24, 18, 5, 20, -15, -4, -5, 4, 1}).m);
    math::Matrix3x3 product;
    product.Multiply(a, inv);
    math::Matrix3x3 identity;
    identity.SetToI();
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(product.m[i], identity.m[i], 1e-12) << i;
    }
}

TEST(Matrix3x3, SingularInverseFailsAndKeepsTarget)
{
    // The second row is twice the first, so the determinant is 0.
    const auto singular = Make({1, 2, 3, 2, 4, 6, 0, 1, 1});
    auto target = Make({9, 9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_FALSE(target.Invert(singular));
    EXPECT_EQ(target.m, Make({9, 9, 9, 9, 9, 9, 9, 9, 9}).m);
}

TEST(Matrix3x3, CofactorsSignsAndOutOfRange)
{
    const auto a = Make({1, 2, 3, 4, 5, 6, 7, 8, 10});
    EXPECT_DOUBLE_EQ(a.A(0, 0), 5 * 10 - 6 * 8);
    // An odd index sum flips the sign: -(40 - 42) gives 2.
    EXPECT_DOUBLE_EQ(a.A(0, 1), -(4 * 10 - 6 * 7));
    EXPECT_DOUBLE_EQ(a.A(2, 1), -(1 * 6 - 3 * 4));
    EXPECT_EQ(a.A(3, 0), 0.0);
    EXPECT_EQ(a.A(0, 3), 0.0);
}

TEST(Matrix3x3, ScalingAndTranspose)
{
    auto a = Make({1, 2, 3, 4, 5, 6, 7, 8, 9});
    a.Transpose();
    EXPECT_EQ(a.m, Make({1, 4, 7, 2, 5, 8, 3, 6, 9}).m);
    // Indices count from 0: this doubles the middle row 2, 5, 8 of the transposed matrix.
    a.ScaleRow(1, 2);
    a.ScaleCol(2, 10);
    EXPECT_EQ(a.m, Make({1, 4, 70, 4, 10, 160, 3, 6, 90}).m);
    a.ScaleRow(3, 0);  // ignored
    a.Scale(0.5);
    EXPECT_EQ(a.m, Make({0.5, 2, 35, 2, 5, 80, 1.5, 3, 45}).m);
    a.Clear();
    EXPECT_EQ(a.m, math::Matrix3x3{}.m);

    math::Column3 v;
    v.v = {1, 1, 2};
    math::Column3 r;
    r.Multiply(Make({1, 2, 3, 4, 5, 6, 7, 8, 9}), v);
    EXPECT_EQ(r.v, (std::array<double, 3>{9, 21, 33}));
    r.Scale(2);
    EXPECT_EQ(r.v, (std::array<double, 3>{18, 42, 66}));
}

}  // namespace
