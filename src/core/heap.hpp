// How the process's heap hands memory back to the system.
#pragma once

#include <string_view>

namespace tavrin {

// Whether GLIBC_TUNABLES (its value given) already sets malloc's own
// thresholds: the operator's choice then stands.
bool heap_tuned_by_operator(std::string_view glibc_tunables);

// Keeps freed memory for reuse instead of handing it back at once: every
// relayed frame (about 100 KiB) would otherwise be returned to the system
// when freed and faulted in again for the next one, which cost the relay
// four to five times its CPU. Call at start-up, before any thread starts;
// does nothing when the operator set malloc's thresholds.
void keep_freed_heap();

}  // namespace tavrin
