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

  call check_band_sums()
  call check_marking()

  if (failures > 0) then
    print '(a, i0, a)', 'host_fortran: ', failures, ' checks failed'
    stop 1
  end if
  print '(a)', 'host_fortran: the routines agree with the independent values'

contains

  ! Field and weight sums over the band of levels 2..3 on a 4 x 3 grid, and
  ! over level 1 alone, whose parameter 0 makes its basis function exactly 1.
  subroutine check_band_sums()
    integer, parameter :: mlon = 4, mlat = 3, mc = 5
    double precision :: glat(mlat), glon(mlon), coef(mc), hb(4)
    double precision :: fld(mlon, mlat), wsum(mlon, mlat), cphi(mc), phi(mc), wphi(mc), cw(mc)
    double precision :: fldlast, wsumlast, clast
    integer :: levb(mc), wt(mc), nlon, nlat, nc, lhi, llo, i, j, k
    real(xp) :: f, w, b

    glat = [-1.0d0, 0.2d0, 1.3d0]
    glon = [-3.0d0, -1.0d0, 0.5d0, 2.5d0]
    hb = [0.0d0, 0.35d0, 0.65d0, 0.5d0]
    levb = [1, 2, 3, 2, 4]
    coef = [1.5d0, -2.0d0, 0.75d0, 3.0d0, -1.25d0]
    wt = [1, 2, 0, 3, 5]
    nlon = mlon
    nlat = mlat
    nc = mc

    llo = 1
    lhi = 3
    cphi = 0   ! summed over every center: zeroed before the call
    wphi = 0
    call sbf(fld, wsum, fldlast, cphi, wsumlast, phi, wphi, glat, glon, lat, lon, cw, coef, &
             clast, levb, wt, hb, nlon, nlat, nc, lhi, llo)
    do i = 1, mlon
      do j = 1, mlat
        f = 0
        w = 0
        do k = 1, mc
          if (levb(k) > llo .and. levb(k) <= lhi) then
            b = kernel(hb(levb(k)), cosine(glat(j), glon(i), lat(k), lon(k)))
            f = f + coef(k) * b
            w = w + wt(k) * b
          end if
        end do
        call near('sbf fld', fld(i, j), f, rel)
        call near('sbf wsum', wsum(i, j), w, rel)
      end do
    end do
    call same('sbf fldlast', fldlast, fld(mlon, mlat))
    call same('sbf clast', clast, coef(4))

    llo = 0
    lhi = 1
    cphi = 0
    wphi = 0
    call sbf(fld, wsum, fldlast, cphi, wsumlast, phi, wphi, glat, glon, lat, lon, cw, coef, &
             clast, levb, wt, hb, nlon, nlat, nc, lhi, llo)
    do i = 1, mlon
      do j = 1, mlat
        call same('sbf level 1 fld', fld(i, j), coef(1))
        call same('sbf level 1 wsum', wsum(i, j), dble(wt(1)))
      end do
    end do
  end subroutine check_band_sums

  ! Nearest-point marking and clearing on a point list in degrees, which is
  ! an n x 2 Fortran array: column 1 latitudes, column 2 longitudes.
  subroutine check_marking()
    integer, parameter :: md = 6
    double precision :: pts(md, 2), bnd(2, 2), cw(md), dist(md), dmin, bcolat, blon, bnlon, radius
    integer :: mark(md), inear, nd, nb, code

    pts(:, 1) = [10.0d0, 10.3d0, -40.0d0, 60.0d0, 10.0d0, 0.0d0]
    pts(:, 2) = [20.0d0, 20.2d0, 100.0d0, -150.0d0, -170.0d0, 0.0d0]
    ! Two boundary points 0.11 and 0.06 degrees from data point 1; data
    ! point 2 is 0.25 and 0.31 degrees from them, the rest are far.
    bnd(:, 1) = [10.1d0, 10.05d0]
    bnd(:, 2) = [20.05d0, 20.02d0]
    nd = md
    nb = 2
    code = 7
    radius = 0.017453292519943295d0   ! one degree

    mark = [0, 9, 7, 0, -4, 0]
    inear = -1
    call disboun(pts, bnd, cw, dist, dmin, mark, bcolat, blon, radius, inear, nd, nb, code)
    call same_marks('disboun: both boundary points mark point 1', mark, [7, 9, 7, 0, -4, 0])
    if (inear /= 1) call fail_int('disboun inear', inear, 1)

    ! Clearing code 7 near the same boundary points: point 1's mark goes,
    ! the far point 3 keeps its 7, other codes stay.
    call seselc(pts, bnd, cw, dist, mark, bcolat, bnlon, radius, nd, nb, code)
    call same_marks('seselc', mark, [0, 9, 7, 0, -4, 0])

    ! Only unmarked points compete: the second boundary point takes point 2.
    mark = [0, 0, 7, 0, -4, 0]
    inear = -1
    call sedisboun(pts, bnd, cw, dist, dmin, mark, bcolat, blon, radius, inear, nd, nb, code)
    call same_marks('sedisboun: two points claimed', mark, [7, 7, 7, 0, -4, 0])
    if (inear /= 2) call fail_int('sedisboun inear', inear, 2)
  end subroutine check_marking

  subroutine same_marks(what, got, want)
    character(*), intent(in) :: what
    integer, intent(in) :: got(:), want(:)
    if (any(got /= want)) then
      failures = failures + 1
      print '(a, a, 6i4, a, 6i4)', 'FAIL ', what, got, ' want', want
    end if
  end subroutine same_marks

  subroutine fail_int(what, got, want)
    character(*), intent(in) :: what
    integer, intent(in) :: got, want
    failures = failures + 1
    print '(a, a, 1x, i0, a, 1x, i0)', 'FAIL ', what, got, ' want', want
  end subroutine fail_int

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
