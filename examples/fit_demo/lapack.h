// The few LAPACK and BLAS routines the demo uses, declared as a Fortran
// compiler emits them: every argument by address, default (32-bit)
// integers, and one hidden length per character argument at the end.
#ifndef SPHKERN_DEMO_LAPACK_H
#define SPHKERN_DEMO_LAPACK_H

#include <cstddef>

extern "C" {

// Least squares min |b - A x| by QR, A m x n with m >= n, overwritten.
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a,
            const int* lda, double* b, const int* ldb, double* work, const int* lwork,
            int* info, std::size_t trans_len);

// Solves A x = b for symmetric positive definite A by Cholesky.
void dposv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda,
            double* b, const int* ldb, int* info, std::size_t uplo_len);

// C = alpha A^T A + beta C (trans "T"), one triangle of C.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* beta,
            double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);

// y = alpha op(A) x + beta y.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, std::size_t trans_len);
}

#endif  // SPHKERN_DEMO_LAPACK_H
