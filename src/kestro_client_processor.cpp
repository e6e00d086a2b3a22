#include "src/kestro_client_processor.h"

void KestroClientProcessor::_bind_methods() {}
