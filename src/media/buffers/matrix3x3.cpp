/*
 * Does 3x3 matrix and column arithmetic in doubles. Inversion rests on the cofactors from A, which
 * also give the determinant. Where a result is written while operands are still being read, it
 * must be a separate object; asserts check this, so only builds that keep them will notice.
 */
#include "media/buffers/matrix3x3.h"

#include <cassert>
#include <utility>

namespace math {

double Matrix3x3::Determinant() const
{
    return m[0] * A(0, 0) + m[1] * A(0, 1) + m[2] * A(0, 2);
}

void Matrix3x3::Clear()
{
    m.fill(0.0);
}

void Matrix3x3::SetToI()
{
    m = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
}

void Matrix3x3::Multiply(const Matrix3x3& a, const Matrix3x3& b)
{
    assert(this != &a && this != &b);
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned c = 0; c < 3; ++c) {
            // Summed in this order so that truncated fixed-point coefficients come out the same everywhere.
            double sum = 0.0;
            for (unsigned k = 0; k < 3; ++k) {
                sum += a(r, k) * b(k, c);
            }
            (*this)(r, c) = sum;
        }
    }
}

double Matrix3x3::A(unsigned row, unsigned col) const
{
    if (row > 2 || col > 2) {
        return 0.0;
    }
    // Picks the two rows and two columns that remain, in ascending order: row 1 leaves 0 and 2.
    // The order matters, as swapping one pair would flip the sign.
    const unsigned r0 = row == 0 ? 1 : 0;
    const unsigned r1 = row == 2 ? 1 : 2;
    const unsigned c0 = col == 0 ? 1 : 0;
    const unsigned c1 = col == 2 ? 1 : 2;
    const double minor = (*this)(r0, c0) * (*this)(r1, c1) - (*this)(r0, c1) * (*this)(r1, c0);
    return (row + col) % 2 == 0 ? minor : -minor;
}

bool Matrix3x3::Invert(const Matrix3x3& src)
{
    assert(this != &src);
    const double det = src.Determinant();
    // Only an exact zero counts as singular; a tiny determinant passes and can give very large
    // entries.
    if (det == 0.0) {
        return false;
    }
    for (unsigned r = 0; r < 3; ++r) {
        // A is called with row and column swapped, which transposes the cofactors into the
        // adjugate.
        for (unsigned c = 0; c < 3; ++c) {
            (*this)(r, c) = src.A(c, r) / det;
        }
    }
    return true;
}

void Matrix3x3::Scale(double factor)
{
    for (double& e : m) {
        e *= factor;
    }
}

void Matrix3x3::Transpose()
{
    // Swaps the three mirrored pairs in place; the diagonal stays.
    std::swap(m[1], m[3]);
    std::swap(m[2], m[6]);
    std::swap(m[5], m[7]);
}

void Matrix3x3::ScaleRow(unsigned row, double factor)
{
    if (row > 2) {
        return;
    }
    for (unsigned c = 0; c < 3; ++c) {
        (*this)(row, c) *= factor;
    }
}

void Matrix3x3::ScaleCol(unsigned col, double factor)
{
    if (col > 2) {
        return;
    }
    for (unsigned r = 0; r < 3; ++r) {
        (*this)(r, col) *= factor;
    }
}

void Column3::Clear()
{
    v.fill(0.0);
}

void Column3::Multiply(const Matrix3x3& mat, const Column3& src)
{
    assert(this != &src);
    for (unsigned r = 0; r < 3; ++r) {
        double sum = 0.0;
        for (unsigned k = 0; k < 3; ++k) {
            sum += mat(r, k) * src[k];
        }
        v[r] = sum;
    }
}

void Column3::Scale(double factor)
{
    for (double& e : v) {
        e *= factor;
    }
}

}  // namespace math
