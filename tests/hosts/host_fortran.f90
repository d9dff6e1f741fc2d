! A Fortran host of libsphkern.  The routines are called as the plain
! external subroutines they are to Fortran: default integers, double
! precision, arrays in Fortran's own column-major order, no interface block
! and no binding glue; gfortran appends the trailing underscore that the
! library's names carry (call ls(...) reaches ls_).
!
! The results are checked against values worked out here by other formulas
! (the angle cosine as a dot product of unit vectors, the kernels in closed
! form) in extended precision, with a tolerance; what the routines define
! exactly (copies, symmetry, the ridge diagonal, cells left alone) is
! compared exactly.
program host_fortran
  implicit none
  integer, parameter :: xp = selected_real_kind(18)
  integer, parameter :: np = 3, nq = 4, nn = 5
  double precision, parameter :: pi_s = dble(3.141593e0), sqrt2_s = dble(1.414214e0)
  ! Kernel parameters below 0.7 keep 1 - 2 h t + h^2 above 0.09, so the
  ! library's rounding stays far below these tolerances.
  real(xp), parameter :: rel = 1.0e-13_xp, cos_abs = 4.0e-16_xp

  double precision :: lat(nn), lon(nn), h(3)
  double precision :: x(nq, np), kern(np, nq), cosw(np, nq)
  double precision :: xr(nq + np, np), kernr(np, nq), coswr(np, nq), lambda
  double precision :: cv(nn, nn), cvu(nn, nn), cwc(nn, nn), kc(nn, nn)
  double precision :: dfac, hrow, hscan
  integer :: lev(np), levc(nn), p, q, m, n, i, j, k, failures

  failures = 0
  lat = [0.31d0, -0.92d0, 1.52d0, -0.05d0, 0.77d0]
  lon = [1.1d0, -2.6d0, 0.4d0, 3.9d0, -0.35d0]
  h = [0.0d0, 0.35d0, 0.65d0]
  m = 3

  ! Design matrix: centers at points 1..3, observations at points 2..5.
  p = np
  q = nq
  lev = [2, 3, 1]
  x = -7.0d0
  kern = -7.0d0
  cosw = -7.0d0
  call ls(x, kern, lat(1), lon(1), lat(2), lon(2), cosw, lev, h, p, q, m)
  do i = 1, np
    do j = 1, nq
      call near('ls x', x(j, i), kernel(h(lev(i)), cosine(lat(i), lon(i), lat(j+1), lon(j+1))), rel)
      ! Each center's pass zeroes element (1, 1) of the work matrices.
      if (i == 1 .and. j == 1) then
        call same('ls kern(1,1)', kern(1, 1), 0.0d0)
        call same('ls cosw(1,1)', cosw(1, 1), 0.0d0)
      else
        call same('ls x = transpose of kern', x(j, i), kern(i, j))
        call near('ls cosw', cosw(i, j), cosine(lat(i), lon(i), lat(j+1), lon(j+1)), cos_abs)
      end if
    end do
  end do

  ! Ridge design matrix: the same kernel block at a taller stride, lambda on
  ! the ridge block's diagonal, the off-diagonal as the caller left it.
  lambda = 0.25d0
  xr = 5.0d0
  call ridge(xr, kernr, lat(1), lon(1), lat(2), lon(2), coswr, lev, h, p, q, m, lambda)
  do i = 1, np
    do j = 1, nq
      call same('ridge kernel block = ls', xr(j, i), x(j, i))
    end do
    do k = 1, np
      if (k == i) then
        call same('ridge diagonal', xr(nq + k, i), lambda)
      else
        call same('ridge off-diagonal untouched', xr(nq + k, i), 5.0d0)
      end if
    end do
  end do

  ! Covariance between the five points.
  n = nn
  levc = [2, 3, 1, 3, 2]
  cvu = 3.0d0
  call cov(cv, cvu, cwc, dfac, kc, lat, lon, h, hrow, hscan, levc, n, m)
  do i = 1, nn
    do j = 1, nn
      call same('cov symmetric', cv(i, j), cv(j, i))
      if (j < i) then
        call same('cov cvu below diagonal untouched', cvu(i, j), 3.0d0)
      else
        call same('cov cvu = cv', cvu(i, j), cv(i, j))
        call near('cov cv', cv(i, j), &
                  covariance(h(levc(j)), h(levc(i)), cosine(lat(i), lon(i), lat(j), lon(j))), rel)
      end if
    end do
  end do
  call same('cov hrow', hrow, h(levc(nn)))
  call same('cov hscan', hscan, h(m))

  if (failures > 0) then
    print '(a, i0, a)', 'host_fortran: ', failures, ' checks failed'
    stop 1
  end if
  print '(a)', 'host_fortran: ls, ridge and cov agree with the independent values'

contains

  ! Cosine of the angle between two points (radians) from unit vectors.
  real(xp) function cosine(lat_a, lon_a, lat_b, lon_b)
    double precision, intent(in) :: lat_a, lon_a, lat_b, lon_b
    real(xp) :: a(3), b(3)
    a = [cos(real(lat_a, xp)) * cos(real(lon_a, xp)), cos(real(lat_a, xp)) * sin(real(lon_a, xp)), &
         sin(real(lat_a, xp))]
    b = [cos(real(lat_b, xp)) * cos(real(lon_b, xp)), cos(real(lat_b, xp)) * sin(real(lon_b, xp)), &
         sin(real(lat_b, xp))]
    cosine = dot_product(a, b)
  end function cosine

  ! (1 - h)^3 / (1 - 2 h t + h^2)^(3/2)
  real(xp) function kernel(hd, t)
    double precision, intent(in) :: hd
    real(xp), intent(in) :: t
    real(xp) :: hh
    hh = real(hd, xp)
    kernel = (1 - hh)**3 / (1 - 2 * hh * t + hh * hh)**1.5_xp
  end function kernel

  ! 4 pi sqrt2 (1 + P)(1 - P)(1 - g)^2 (1 - r)^2 / ((1 + g)(1 + r)(1 - 2 P t + P^2)^(3/2))
  real(xp) function covariance(gd, rd, t)
    double precision, intent(in) :: gd, rd
    real(xp), intent(in) :: t
    real(xp) :: g, r, pp
    g = real(gd, xp)
    r = real(rd, xp)
    pp = g * r
    covariance = 4 * real(pi_s, xp) * real(sqrt2_s, xp) * (1 + pp) * (1 - pp) * (1 - g)**2 &
                 * (1 - r)**2 / ((1 + g) * (1 + r) * (1 - 2 * pp * t + pp * pp)**1.5_xp)
  end function covariance

  subroutine near(what, got, want, tol)
    character(*), intent(in) :: what
    double precision, intent(in) :: got
    real(xp), intent(in) :: want, tol
    if (abs(real(got, xp) - want) > tol * max(1.0_xp, abs(want))) then
      failures = failures + 1
      print '(a, a, es25.17, a, es25.17)', 'FAIL ', what, got, ' want', want
    end if
  end subroutine near

  subroutine same(what, got, want)
    character(*), intent(in) :: what
    double precision, intent(in) :: got, want
    ! Exact equality of two doubles that hold no NaN.
    if (got /= want) then
      failures = failures + 1
      print '(a, a, es25.17, a, es25.17)', 'FAIL ', what, got, ' want', want
    end if
  end subroutine same

end program host_fortran
