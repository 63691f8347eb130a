/*
 * Checks a least-squares polynomial fit over four equally spaced points, built on an orthonormal
 * basis. The approximator prepares the basis in _Init and then computes coefficients in rising
 * powers of x, where x is the sample index. The polynomial object calls it through a pointer,
 * keeps the resulting coefficients and evaluates them at any position.
 */
#include "dsp/resample/poly_approximator.h"

#include <gtest/gtest.h>

#include <array>
#include <exception>

namespace {

using Approximator = dsp::lsq::DVChebyshevApproximator<float, 4u, 4u>;
using Polynom = dsp::lsq::ApproximatingPolynom<float, 4u, 4u>;

// _Init fills the basis, so it has to run before the approximator is used.
Approximator MakeApproximator()
{
    Approximator a;
    a._Init();
    return a;
}

TEST(ChebyshevApproximator, BasisIsOrthonormalOverTheFourPoints)
{
    const Approximator a = MakeApproximator();
    const std::array<std::array<float, 4>, 4> expected = {{
        {0.5f, 0.5f, 0.5f, 0.5f},
        {-0.670820415019989f, -0.22360679507255554f, 0.22360679507255554f, 0.670820415019989f},
        {0.5f, -0.5f, -0.5f, 0.5f},
        {-0.2236068f, 0.6708204f, -0.6708204f, 0.2236068f},
    }};
    for (unsigned j = 0; j < 4; ++j) {
        for (unsigned k = 0; k < 4; ++k) {
            EXPECT_NEAR(a.Basis(j).values[k], expected[j][k], 2e-7) << j << "," << k;
        }
        for (unsigned i = 0; i < 4; ++i) {
            double dot = 0.0;
            for (unsigned k = 0; k < 4; ++k) {
                dot += static_cast<double>(a.Basis(j).values[k]) * a.Basis(i).values[k];
            }
            // Orthonormal rows let a fit find each basis weight from one dot product, independent
            // of the others.
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-6);
        }
    }
    // This equals the step between neighbouring values of row 1, for example -0.2236 + 0.6708.
    EXPECT_DOUBLE_EQ(a.Basis(1).alpha, 0.4472135954999579);
}

TEST(ChebyshevApproximator, RecoversACubicThroughFourPoints)
{
    const Approximator a = MakeApproximator();
    Polynom p(&a);
    const auto cubic = [](double x) { return 0.25 - 0.5 * x + 0.125 * x * x - 0.0625 * x * x * x; };
    std::array<float, 4> y{};
    for (int k = 0; k < 4; ++k) {
        y[k] = static_cast<float>(cubic(k));
    }
    // Four coefficients through four points leave no residual, so the cubic itself must come back:
    // the samples are 0.25, -0.1875, -0.75 and -1.8125.
    p.Approximate(y.data(), 4);
    const std::array<double, 4> coeffs = {0.25, -0.5, 0.125, -0.0625};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(p.Coefficients()[i], coeffs[i], 1e-6) << i;
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(p.GetValue(static_cast<float>(k)), y[k], 1e-6) << k;
    }
    EXPECT_NEAR(p.GetValue(1.5f), cubic(1.5), 1e-6);
}

TEST(ChebyshevApproximator, FewerCoefficientsGiveMeanAndLeastSquaresLine)
{
    const Approximator a = MakeApproximator();
    const std::array<float, 4> y = {1.0f, 3.0f, 2.0f, 6.0f};
    std::array<float, 4> c{};
    a.CalculateApproximation(y.data(), c.data(), 1);
    // With one coefficient the best fit is the mean, (1 + 3 + 2 + 6) / 4 = 3.
    EXPECT_NEAR(c[0], 3.0, 1e-6);
    a.CalculateApproximation(y.data(), c.data(), 2);
    // Least-squares line through (0,1) (1,3) (2,2) (3,6): slope 1.4, intercept 0.9.
    EXPECT_NEAR(c[0], 0.9, 1e-6);
    // The line passes through the mean 3 at x = 1.5, so the intercept is 3 - 1.5 * 1.4 = 0.9.
    EXPECT_NEAR(c[1], 1.4, 1e-6);
}

TEST(ChebyshevApproximator, CountsOutOfRange)
{
    const Approximator a = MakeApproximator();
    const std::array<float, 4> y = {1.0f, -1.0f, 2.0f, 0.5f};
    std::array<float, 4> c{};
    EXPECT_THROW(a.CalculateApproximation(y.data(), c.data(), 0), std::exception);
    EXPECT_THROW(a.CalculateApproximation(y.data(), c.data(), 5), std::exception);
    EXPECT_THROW(a.CalculateApproximation(nullptr, c.data(), 4), std::exception);
    EXPECT_THROW(a.CalculateApproximation(y.data(), nullptr, 4), std::exception);

    Polynom fresh(&a);
    EXPECT_EQ(fresh.GetValue(1.0f), 0.0f);
    // Unlike the approximator, which throws, the polynomial replaces a count out of range with 4.
    // The fit then passes through all samples, so x = 2 returns y[2].
    for (unsigned count : {0u, 7u}) {
        Polynom p(&a);
        p.Approximate(y.data(), count);
        EXPECT_EQ(p.Count(), 4u);
        EXPECT_NEAR(p.GetValue(2.0f), 2.0f, 1e-5);
    }
}

}  // namespace
