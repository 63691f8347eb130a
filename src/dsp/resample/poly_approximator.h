// src/dsp/resample/poly_approximator.h
#pragma once

#include <array>
#include <cmath>
#include <stdexcept>

namespace dsp::lsq {

// Least-squares fit of N equally spaced points (at x = 0 .. N - 1) with up to M coefficients, through
// the polynomials that are orthonormal over those points (discrete Chebyshev / Gram polynomials).
// With M = N the fit is the interpolating polynomial. Call _Init once before fitting.
template <typename T, unsigned N, unsigned M> class DVChebyshevApproximator
{
    static_assert(N >= 2 && M >= 2 && M <= N,
                  "needs at least two points and no more coefficients than points");

public:
    // One basis polynomial: the recurrence factors that built it, its power-basis coefficients
    // (lowest degree first) and its values at the points.
    struct DVChebyshevSingleOrt
    {
        double alpha = 0.0;
        double beta = 0.0;
        std::array<T, M> c{};
        std::array<T, N> values{};

        // This record becomes polynomial j (j >= 2) of the basis, from polynomials j - 1 (q) and j - 2 (r):
        // alpha * (2x - (N - 1)) * q(x) - beta * r(x).
        void SetPolyJ(unsigned j, const DVChebyshevSingleOrt& q, const DVChebyshevSingleOrt& r)
        {
            const double n2 = static_cast<double>(N) * N;
            const double jd = j;
            const double jm = j - 1.0;
            alpha = std::sqrt((4.0 * jd * jd - 1.0) / (n2 - jd * jd)) / jd;
            beta = jm * alpha / std::sqrt((4.0 * jm * jm - 1.0) / (n2 - jm * jm));
            const double mid = N - 1.0;
            std::array<T, M> next{};
            next[0] = static_cast<T>(-mid * alpha * q.c[0] - beta * r.c[0]);
            for (unsigned i = 1; i + 2 <= j; ++i) {
                next[i] = static_cast<T>((2.0 * q.c[i - 1] - mid * q.c[i]) * alpha - beta * r.c[i]);
            }
            next[j - 1] = static_cast<T>((2.0 * q.c[j - 2] - mid * q.c[j - 1]) * alpha);
            next[j] = static_cast<T>(2.0 * alpha * q.c[j - 1]);
            c = next;
            for (unsigned k = 0; k < N; ++k) {
                values[k] = static_cast<T>(alpha * (2.0 * k - mid) * q.values[k] - beta * r.values[k]);
            }
        }
    };

    void _Init()
    {
        const double mid = N - 1.0;
        DVChebyshevSingleOrt& p0 = _basis[0];
        p0 = DVChebyshevSingleOrt{};
        p0.c[0] = static_cast<T>(1.0 / std::sqrt(static_cast<double>(N)));
        p0.values.fill(p0.c[0]);

        DVChebyshevSingleOrt& p1 = _basis[1];
        p1 = DVChebyshevSingleOrt{};
        p1.alpha = std::sqrt(3.0 / (static_cast<double>(N) * N - 1.0));
        const double p0c = p0.c[0];
        p1.c[0] = static_cast<T>(-mid * p1.alpha * p0c);
        p1.c[1] = static_cast<T>(2.0 * p1.alpha * p0c);
        for (unsigned k = 0; k < N; ++k) {
            p1.values[k] = static_cast<T>(p1.alpha * (2.0 * k - mid) * p0c);
        }
        for (unsigned j = 2; j < M; ++j) {
            _basis[j].SetPolyJ(j, _basis[j - 1], _basis[j - 2]);
        }
    }

    // Writes count coefficients (1 .. M) of the least-squares polynomial through the N points.
    void CalculateApproximation(const T* points, T* coefficients, unsigned count) const
    {
        if (count == 0 || count > M) {
            throw std::invalid_argument("lsq: coefficient count out of range");
        }
        if (points == nullptr || coefficients == nullptr) {
            throw std::invalid_argument("lsq: null points or coefficients");
        }
        for (unsigned j = 0; j < count; ++j) {
            const DVChebyshevSingleOrt& p = _basis[j];
            double d = 0.0;
            for (unsigned k = 0; k < N; ++k) {
                d += static_cast<T>(p.values[k] * points[k]);
            }
            coefficients[j] = 0;
            for (unsigned i = 0; i <= j; ++i) {
                coefficients[i] = static_cast<T>(static_cast<double>(p.c[i]) * d + coefficients[i]);
            }
        }
    }

    const DVChebyshevSingleOrt& Basis(unsigned j) const { return _basis[j]; }

private:
    std::array<DVChebyshevSingleOrt, M> _basis{};
};

template <typename T> class IApproximatingPolynom
{
public:
    virtual ~IApproximatingPolynom() = default;
    virtual void Approximate(const T* points, unsigned count) = 0;
    virtual T GetValue(T x) const = 0;
};

// A fitted polynomial over an approximator it does not own.
template <typename T, unsigned N, unsigned M> class ApproximatingPolynom : public IApproximatingPolynom<T>
{
public:
    explicit ApproximatingPolynom(const DVChebyshevApproximator<T, N, M>* approximator = nullptr)
        : _approximator(approximator)
    {}

    void Bind(const DVChebyshevApproximator<T, N, M>* approximator) { _approximator = approximator; }

    // A count outside 1 .. M fits with all M coefficients.
    void Approximate(const T* points, unsigned count) override
    {
        _count = (count >= 1 && count <= M) ? count : M;
        _approximator->CalculateApproximation(points, _c.data(), _count);
    }

    T GetValue(T x) const override
    {
        if (_count == 0) {
            return 0;
        }
        T v = _c[_count - 1];
        for (unsigned i = _count - 1; i-- > 0;) {
            v = v * x + _c[i];
        }
        return v;
    }

    const std::array<T, M>& Coefficients() const { return _c; }
    unsigned Count() const { return _count; }

private:
    const DVChebyshevApproximator<T, N, M>* _approximator;
    std::array<T, M> _c{};
    unsigned _count = 0;
};

}  // namespace dsp::lsq
