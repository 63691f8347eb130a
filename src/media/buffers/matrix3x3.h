#pragma once

#include <array>

namespace math {

// A 3x3 matrix of doubles, row-major (row r, column c at index 3r + c). The results of Multiply and Invert
// must be another object than their operands.
class Matrix3x3
{
public:
    double Determinant() const;
    void Clear();
    void SetToI();
    // this = a × b
    void Multiply(const Matrix3x3& a, const Matrix3x3& b);
    // The cofactor of (row, col): the signed determinant of the 2x2 minor; 0.0 outside the matrix.
    double A(unsigned row, unsigned col) const;
    // this = m⁻¹ as adjugate / determinant; false and this unchanged when m is singular.
    bool Invert(const Matrix3x3& m);
    void Scale(double factor);
    void Transpose();
    // A row or column beyond 2 is ignored.
    void ScaleRow(unsigned row, double factor);
    void ScaleCol(unsigned col, double factor);

    double& operator()(unsigned row, unsigned col) { return m[3 * row + col]; }
    double operator()(unsigned row, unsigned col) const { return m[3 * row + col]; }

    std::array<double, 9> m{};
};

class Column3
{
public:
    void Clear();
    // this = m × v
    void Multiply(const Matrix3x3& m, const Column3& v);
    void Scale(double factor);

    double& operator[](unsigned i) { return v[i]; }
    double operator[](unsigned i) const { return v[i]; }

    std::array<double, 3> v{};
};

}  // namespace math
