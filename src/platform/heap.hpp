#pragma once
// Gives the pages of freed heap memory back to the system after a burst.

namespace lumenwick {

// glibc only shrinks its heap from the top, so after many connections have
// closed, the free room below the last live block stays resident; this
// releases it. Costs a walk of the free lists, so call it after bursts, not
// per request. Elsewhere a no-op: the Windows heap decommits large free
// ranges by itself.
void release_free_heap();

}  // namespace lumenwick
