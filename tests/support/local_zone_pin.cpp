// Every test program starts as the server's own main does: with TZ pinned
// to the zone file when the environment leaves it unset, so that local-time
// conversions on several threads never rebuild the C library's zone state
// under each other. Tests that need a particular zone still set TZ.
#include "core/mg_xplat.h"

namespace {

const bool g_zonePinned = (MgxSystem_PinLocalTimeZone(), true);

}  // namespace
