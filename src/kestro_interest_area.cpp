#include "src/kestro_interest_area.h"

void KestroInterestArea::_bind_methods() {}
