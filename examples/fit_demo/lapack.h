// The few LAPACK and BLAS routines the demo uses, declared as a Fortran
// compiler emits them: every argument by address, default (32-bit)
// integers, and one hidden length per character argument at the end.
#ifndef SPHKERN_DEMO_LAPACK_H
#define SPHKERN_DEMO_LAPACK_H

#include <cstddef>

extern "C" {

// QR factorisation A = QR of an m x n matrix, R left in the upper triangle.
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);

// Singular value decomposition A = U diag(s) V^T by divide and conquer.
void dgesdd_(const char* jobz, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
             int* iwork, int* info, std::size_t jobz_len);

// Eigendecomposition of a symmetric matrix by divide and conquer: the
// eigenvalues ascending in w, the eigenvectors over A.
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t uplo_len);

// C = alpha A^T A + beta C (trans "T"), one triangle of C.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* beta,
            double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);

// B = alpha op(A) B with A triangular (side "L").
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);

// y = alpha op(A) x + beta y.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, std::size_t trans_len);
}

#endif  // SPHKERN_DEMO_LAPACK_H
