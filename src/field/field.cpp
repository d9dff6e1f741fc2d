#include "field/field.h"

namespace sphkern::field {

void band_sums(const band_arguments&) {}

}  // namespace sphkern::field
