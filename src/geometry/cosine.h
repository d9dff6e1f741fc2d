// cos of longitude differences, a block at a time.
//
// The results are defined with the platform cos.  The block form lets a
// loop hand over a whole run of arguments at once; it returns, element by
// element, exactly the bits of the platform cos.
#ifndef SPHKERN_GEOMETRY_COSINE_H
#define SPHKERN_GEOMETRY_COSINE_H

namespace sphkern::geometry {

// out[k] = cos(arg[k]) for k in [0, count).  arg and out may be the same
// array.
void cos_block(const double* arg, double* out, int count);

}  // namespace sphkern::geometry

#endif  // SPHKERN_GEOMETRY_COSINE_H
