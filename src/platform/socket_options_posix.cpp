#include "platform/socket_options.hpp"

namespace lumenwick {

void keep_from_children(NativeSocket) {}

int use_address_exclusively(NativeSocket) { return 0; }

}  // namespace lumenwick
