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

// Reduction of an m x n matrix to bidiagonal form Q^T A P = B (diagonal d,
// off-diagonal e), Q and P as Householder reflectors over A.
void dgebrd_(const int* m, const int* n, double* a, const int* lda, double* d, double* e,
             double* tauq, double* taup, double* work, const int* lwork, int* info);

// C = Q^T C (vect "Q", side "L", trans "T") with the Q of dgebrd_.
void dormbr_(const char* vect, const char* side, const char* trans, const int* m, const int* n,
             const int* k, const double* a, const int* lda, const double* tau, double* c,
             const int* ldc, double* work, const int* lwork, int* info, std::size_t vect_len,
             std::size_t side_len, std::size_t trans_len);

// The singular values of a bidiagonal matrix B = U_b S V_b^T (descending,
// over d), and U_b^T C for a given C.
void dbdsqr_(const char* uplo, const int* n, const int* ncvt, const int* nru, const int* ncc,
             double* d, double* e, double* vt, const int* ldvt, double* u, const int* ldu,
             double* c, const int* ldc, double* work, int* info, std::size_t uplo_len);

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
