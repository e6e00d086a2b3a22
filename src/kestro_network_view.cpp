/*
 * Holds one process-wide pointer that get() returns and set() replaces; it does not own the view.
 */
#include "src/kestro_network_view.h"

namespace
{
KestroNetworkView *current_view = nullptr;
} // namespace

KestroNetworkView *KestroNetworkView::get() { return current_view; }
void KestroNetworkView::set(KestroNetworkView *p_view) { current_view = p_view; }
