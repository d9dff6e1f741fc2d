#include "select/select.h"

namespace sphkern::select {

void mark_nearest(const marking_arguments&) {}
void mark_nearest_unmarked(const marking_arguments&) {}
void clear_within(const clearing_arguments&) {}

}  // namespace sphkern::select
